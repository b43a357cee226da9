// Disks that arrive or leave while the daemon runs in the foreground: udev's
// reloads arrive as SIGHUPs; bursts of them become few probes, and a probe
// touches only what changed.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "daemon/instance.h"
#include "sim/devices.h"
#include "sim/run_harness.h"
#include "sim/text.h"
#include "state/verify_state.h"

namespace {

namespace fs = std::filesystem;
using sim::Ended;
using sim::RunResult;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr char kProbeLine[] = "hotplug:N(probe):disks changed (SIGHUP): probing again";

sim::AtaSpec sata(const std::string& serial) {
    sim::AtaSpec a;
    a.model = "SATA DISK";
    a.serial = serial;
    a.sectors = 976773168;
    a.libata = true;
    return a;
}

std::vector<std::string> log_lines(const sim::SimMachine& m) {
    std::vector<std::string> out;
    for (const auto& r : m.syslog_lines) {
        std::string t = sim::strip_line_numbers(r.text);
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        out.push_back(t);
    }
    return out;
}

long count(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }

// Events from the first probe's line on.
std::vector<std::string> after_probe(const sim::SimMachine& m) {
    auto it = std::find_if(m.events.begin(), m.events.end(),
                           [](const std::string& e) { return e.find("probing again") != std::string::npos; });
    return {it, m.events.end()};
}

// Sent a signal; signal 0 (is it alive?) sends nothing.
bool killed(const sim::SimMachine& m, pid_t pid) {
    return std::any_of(m.kills.begin(), m.kills.end(), [pid](auto k) { return k.first == pid && k.second != 0; });
}

struct Hotplug : testing::Test {
    fs::path dir;
    std::string conf;
    std::int64_t t0 = 0;  // well after the start: the daemon sleeps its hours
    void SetUp() override {
        char tmpl[] = "/tmp/hotplug_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        conf = dir.string() + "/etc/smartd.conf";
    }
    void TearDown() override {
        sim::reset_daemon_globals();
        fs::remove_all(dir);
    }
    // /dev/sda and /dev/sdb; verifiers get pids 100 and 101, the smartd
    // fork 102, and smartd detaches as pid 5000.
    void two_disks(sim::SimMachine& m) {
        m.add_node("/dev/sda", sim::AtaDisk::make(sata("SATA0001")));
        m.add_node("/dev/sdb", sim::AtaDisk::make(sata("SATA0002")));
        m.processes[5000] = {"smartd", "-c", conf};
        m.parents[5000] = m.pid;  // detached, it came to the daemon, its subreaper
        t0 = m.now_ns + 1000 * kSecond;
    }
    RunResult run(sim::SimMachine& m, std::int64_t until) {
        m.run_until_ns = t0 + until;
        return sim::run_skavreld(m, {"-f", "-p", dir.string(), "someone@example.org"});
    }
    // /dev/sdb pulled out as the request at t0 arrives; pulled says so.
    void pull_sdb_at_the_request(sim::SimMachine& m, bool& pulled) const {
        m.signals_at = {{t0, SIGHUP}};
        m.on_signal = [&m, &pulled](int sig) {
            if (pulled || sig != SIGHUP)
                return;
            pulled = true;
            m.remove_node("/dev/sdb");
        };
    }
    std::string config_with(std::initializer_list<const char*> devs) const {
        std::string text = "# " + conf + "\n";
        for (const char* d : devs)
            text += std::string(d) + " -d ata -a -m someone@example.org -M daily\n";
        return text;
    }
};

TEST_F(Hotplug, BurstsOfRequestsBecomeFewProbes) {
    struct Case {
        const char* what;
        std::vector<double> at;  // seconds after t0
        long probes;
    };
    auto every = [](double step, double from, double to) {
        std::vector<double> r;
        for (double t = from; t < to; t += step)
            r.push_back(t);
        return r;
    };
    const Case cases[] = {
        {"one request", {0}, 1},
        {"an enclosure of 24 disks over 10 s", every(10.0 / 24, 0, 10), 1},
        {"a disk on and off ten times in ten seconds", every(0.5, 0, 10), 1},
        {"two changes a minute apart", {0, 60}, 2},
        // Never quiet for long: the probe still comes 20 s after the first.
        {"a request every 2 s for a minute", every(2, 0, 60), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimMachine m;
        two_disks(m);
        for (double t : c.at)
            m.signals_at.emplace_back(t0 + static_cast<std::int64_t>(t * kSecond), SIGHUP);
        RunResult r = run(m, 300 * kSecond);
        EXPECT_EQ(r.how, Ended::SleepLimit);
        EXPECT_EQ(count(log_lines(m), kProbeLine), c.probes);
        // Nothing changed: nothing stopped, nothing started again.
        EXPECT_EQ(count(after_probe(m), "fork"), 0);
        EXPECT_TRUE(std::none_of(m.kills.begin(), m.kills.end(), [](auto k) { return k.second != 0; }));
    }
}

TEST_F(Hotplug, FirstProbeComesAfterAQuietSpellAndNoLaterThanTheBound) {
    // Requests every step seconds for span seconds; the probe's scan (its
    // open of /dev/hdt) comes at the time given.
    for (auto [step, span, at] : {std::tuple{0.4, 10.0, 9.6 + 5}, {2.0, 60.0, 20.0}}) {
        sim::SimMachine m;
        two_disks(m);
        for (double t = 0; t < span; t += step)
            m.signals_at.emplace_back(t0 + static_cast<std::int64_t>(t * kSecond), SIGHUP);
        std::vector<std::int64_t> scans;
        struct Clock final : sim::Node {
            using sim::Node::open_errno;
            sim::SimMachine* m;
            std::vector<std::int64_t>* seen;
            int open_errno() const override {
                seen->push_back(m->now_ns);
                return ENXIO;
            }
        };
        auto clock = std::make_shared<Clock>();
        clock->m = &m;
        clock->seen = &scans;
        m.add_node("/dev/hdt", clock);  // the last IDE name: probed once per scan
        run(m, 300 * kSecond);
        ASSERT_GE(scans.size(), 2u);
        EXPECT_EQ(scans[1] - t0, static_cast<std::int64_t>(at * kSecond + 0.5)) << "step " << step;
    }
}

TEST_F(Hotplug, ANewDiskGetsItsLinesAndVerifierAndSmartdStartsAgainOnTheNewConfiguration) {
    sim::SimMachine m;
    two_disks(m);
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m](int) { m.add_node("/dev/sdc", sim::AtaDisk::make(sata("SATA0003"))); };
    // Forks: verifiers 0 and 1, smartd 2; after the probe sdc's verifier 3,
    // and smartd 4, followed to its exec.
    m.on_fork = [n = 0]() mutable { return n++ == 4 ? pid_t{0} : pid_t{100 + n - 1}; };
    RunResult r = run(m, 300 * kSecond);
    ASSERT_EQ(r.how, Ended::Exec);

    std::vector<std::string> lines = log_lines(m);
    auto probe = std::find(lines.begin(), lines.end(), kProbeLine);
    ASSERT_NE(probe, lines.end());
    std::vector<std::string> inventory;
    for (auto it = probe + 1; it != lines.end(); ++it)
        if (it->rfind("thing:N(Thing_print):block=", 0) == 0)
            inventory.push_back(it->substr(27, 8));
    EXPECT_EQ(inventory, (std::vector<std::string>{"/dev/sda", "/dev/sdb", "/dev/sdc"}));

    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "fork"), 2);
    EXPECT_FALSE(killed(m, 100));
    EXPECT_FALSE(killed(m, 101));
    // The detached smartd is stopped before the new one starts.
    auto term = std::find(ev.begin(), ev.end(), "kill 5000 15");
    ASSERT_NE(term, ev.end());
    EXPECT_EQ(std::count(term, ev.end(), "fork"), 1);
    EXPECT_EQ(m.processes.count(5000), 0u);
    ASSERT_EQ(m.execs.size(), 1u);
    EXPECT_EQ(m.execs[0].argv, (std::vector<std::string>{"smartd", "-c", conf}));
    EXPECT_EQ(sim::read_file(conf), config_with({"/dev/sda", "/dev/sdb", "/dev/sdc"}));
}

// The state a verifier of /dev/sdb left, part way through its pass.
void sdb_state(const fs::path& prefix, std::uint32_t mailed, std::uint32_t pending = 0) {
    DiskIdentity id{"SATA DISK", "SATA0002", 976773168ULL * 512, ""};
    VerifyProgress p;
    p.offset = 1 << 20;
    p.mailed = mailed;
    p.pending = pending;
    p.device = "/dev/sdb";
    fs::path dir = prefix / "var/lib/skavreld";
    fs::create_directories(dir);
    ASSERT_EQ(save_state_file(dir.string(), (dir / state_file_name(id)).string(), format_state(id, p), false), 0);
}

VerifyProgress sdb_saved(const fs::path& prefix) {
    DiskIdentity id{"SATA DISK", "SATA0002", 976773168ULL * 512, ""};
    std::string text;
    VerifyProgress p;
    if (load_state_file((prefix / "var/lib/skavreld" / state_file_name(id)).string(), text) != 0 ||
        parse_state(text, id, p) != StateCheck::Ok)
        p.mailed = p.pending = 0xFFFFFFFF;
    return p;
}

std::uint32_t sdb_mailed(const fs::path& prefix) { return sdb_saved(prefix).mailed; }

TEST_F(Hotplug, ADiskPulledIsReportedOnceAndOnlyItsVerifierStops) {
    const std::string gone = "hotplug:N(report_disk_gone):/dev/sdb has gone away, its verifier is stopped";
    struct Case {
        const char* what;
        bool verifier_ended;  // it met the end of its disk first and said so
        bool ignores_term;
        std::uint32_t mailed;  // what its state says was reported
        long lines;
        std::uint32_t pending = 0;  // and what still waited for the mail system
    };
    const Case cases[] = {
        {"the probe notices first", false, false, 0, 1},
        {"the verifier noticed first, said so and ended", true, false, kMailedGone, 0},
        {"the verifier reported it as it was stopped", false, false, kMailedGone, 0},
        {"a verifier that does not end on SIGTERM", false, true, 0, 1},
        {"the verifier was stopped before its mail went out", false, false, kMailedGone, 1, kPendingGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimMachine m;
        two_disks(m);
        sdb_state(dir, c.mailed, c.pending);
        if (c.ignores_term)
            m.term_ignored.insert(101);
        // Pulled; a second request a minute later finds the same machine.
        m.signals_at = {{t0, SIGHUP}, {t0 + 60 * kSecond, SIGHUP}};
        m.on_signal = [&m, &c, pulled = false](int sig) mutable {
            if (pulled || sig != SIGHUP)
                return;
            pulled = true;
            m.remove_node("/dev/sdb");
            if (c.verifier_ended)
                m.end_child(101, 1);
        };
        RunResult r = run(m, 300 * kSecond);
        EXPECT_EQ(r.how, Ended::SleepLimit);
        std::vector<std::string> lines = log_lines(m);
        EXPECT_EQ(count(lines, kProbeLine), 2);
        EXPECT_EQ(count(lines, gone), c.lines);
        EXPECT_EQ(sdb_mailed(dir) & kMailedGone, kMailedGone) << "marked, whoever reported it";
        EXPECT_EQ(sdb_saved(dir).pending & kPendingGone, 0u) << "delivered";
        EXPECT_FALSE(killed(m, 100));
        EXPECT_EQ(m.processes.count(101), 0u);
        std::vector<std::string> ev = after_probe(m);
        EXPECT_EQ(count(ev, "kill 101 15"), c.verifier_ended ? 0 : 1);
        EXPECT_EQ(count(ev, "kill 101 9"), c.ignores_term ? 1 : 0);
        // smartd once more, on sda alone; no verifier; the gone-away mail
        // from whoever reported it first (a pipe into sendmail).
        EXPECT_EQ(count(ev, "kill 5000 15"), 1);
        EXPECT_EQ(count(ev, "pipe"), c.lines);
        // The daemon reaps its children only between its steps: the mail's
        // own wait gets the transport's status, and the daemon's handler is
        // back after it.
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("can't mail") != std::string::npos; }));
        auto chld = std::find_if(ev.rbegin(), ev.rend(),
                                 [](const std::string& e) { return e.rfind("signal 17 ", 0) == 0; });
        if (c.lines != 0) {
            ASSERT_NE(chld, ev.rend());
            EXPECT_EQ(*chld, "signal 17 other");
        }
        EXPECT_EQ(count(ev, "fork"), 1 + c.lines);
        EXPECT_EQ(sim::read_file(conf), config_with({"/dev/sda"}));
    }
}

// The mail system refuses the daemon's gone-away mail (EX_TEMPFAIL): it is
// pending in the disk's state and tried again a minute later, until taken.
TEST_F(Hotplug, AGoneMailTheMailSystemRefusesIsTriedAgain) {
    sim::SimMachine m;
    two_disks(m);
    sdb_state(dir, 0);
    // The transports forked after the pull, with what the state said then.
    std::vector<std::pair<std::int64_t, std::uint32_t>> tries;
    bool pulled = false;
    m.next_child_plan = [&] {
        sim::SimMachine::ChildPlan plan;
        if (pulled) {
            tries.emplace_back(m.now_ns, sdb_saved(dir).pending);
            plan.status = tries.size() == 1 ? 75 : 0;
        }
        return plan;
    };
    pull_sdb_at_the_request(m, pulled);
    RunResult r = run(m, 300 * kSecond);
    EXPECT_EQ(r.how, Ended::SleepLimit);
    std::vector<std::string> lines = log_lines(m);
    EXPECT_EQ(count(lines, "hotplug:N(report_disk_gone):can't mail gone away warning about /dev/sdb: "
                           "/usr/sbin/sendmail exited with status 75"),
              1);
    EXPECT_EQ(count(lines, "hotplug:N(report_disk_gone):mailed gone away warning about /dev/sdb after 1 failed "
                           "attempts"),
              1);
    // The first child after the pull is the mail, then smartd starts again,
    // then the mail once more.
    EXPECT_EQ(count(after_probe(m), "pipe"), 2) << "once refused, once taken, then no more (a pipe into sendmail)";
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_EQ(tries[0].second & kPendingGone, kPendingGone) << "pending before the first attempt";
    EXPECT_EQ(tries[2].second & kPendingGone, kPendingGone) << "still pending at the retry";
    EXPECT_GE(tries[2].first - tries[0].first, 60 * kSecond);
    EXPECT_LE(tries[2].first - tries[0].first, 62 * kSecond);
    EXPECT_EQ(sdb_saved(dir).pending & kPendingGone, 0u) << "delivered";
    EXPECT_EQ(sdb_saved(dir).mailed & kMailedGone, kMailedGone);
}

// A gone-away mail still pending when the daemon last ended: sent after the
// restart when its disk is absent, left to the disk's verifier when not.
TEST_F(Hotplug, AGoneMailPendingFromAnEarlierRunIsSentAfterARestart) {
    for (bool back : {false, true}) {
        SCOPED_TRACE(back ? "the disk is back" : "the disk is still gone");
        sim::SimMachine m;
        two_disks(m);
        if (!back)
            m.remove_node("/dev/sdb");
        sdb_state(dir, kMailedGone, kPendingGone);
        RunResult r = run(m, 300 * kSecond);
        EXPECT_EQ(r.how, Ended::SleepLimit);
        std::vector<std::string> mails;
        for (const auto& c : m.children)
            if (c.through_pipe)
                mails.push_back(c.input);
        ASSERT_EQ(mails.size(), back ? 0u : 1u) << "a pipe into sendmail";
        EXPECT_EQ(sdb_saved(dir).pending & kPendingGone, back ? kPendingGone : 0u);
        if (!back) {
            EXPECT_NE(mails[0].find("SATA0002"), std::string::npos) << mails[0];
            EXPECT_NE(mails[0].find("/dev/sdb"), std::string::npos) << mails[0];
        }
        sim::reset_daemon_globals();
    }
}

// A disk whose capacity changed (a resized LUN, udev's change event) is no
// loss: its old verifier stops and a new one starts its pass; nobody is told
// it went away.
TEST_F(Hotplug, AResizedDiskIsNotReportedGone) {
    sim::SimMachine m;
    two_disks(m);
    m.signals_at = {{t0, SIGHUP}};
    m.on_signal = [&m, resized = false](int sig) mutable {
        if (resized || sig != SIGHUP)
            return;
        resized = true;
        sim::AtaSpec bigger = sata("SATA0002");
        bigger.sectors *= 2;
        m.remove_node("/dev/sdb");
        m.add_node("/dev/sdb", sim::AtaDisk::make(bigger));
    };
    RunResult r = run(m, 60 * kSecond);
    EXPECT_EQ(r.how, Ended::SleepLimit);
    std::vector<std::string> lines = log_lines(m);
    EXPECT_EQ(count(lines, "hotplug:N(report_disk_gone):/dev/sdb has gone away, its verifier is stopped"), 0);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "kill 101 15"), 1);
    EXPECT_EQ(count(ev, "pipe"), 0) << "no gone-away mail";
    EXPECT_EQ(count(ev, "fork"), 2) << "a new verifier and smartd";
}

TEST_F(Hotplug, AnotherDiskUnderTheSameNameGetsAVerifierOfItsOwn) {
    sim::SimMachine m;
    two_disks(m);
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m](int) { m.add_node("/dev/sdb", sim::AtaDisk::make(sata("SATA0009"))); };
    RunResult r = run(m, 300 * kSecond);
    EXPECT_EQ(r.how, Ended::SleepLimit);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "kill 101 15"), 1);
    EXPECT_FALSE(killed(m, 100));
    EXPECT_EQ(count(ev, "pipe"), 1) << "the pulled disk's mail";
    EXPECT_EQ(count(ev, "fork"), 3) << "the mail, its verifier and smartd";
    EXPECT_EQ(count(log_lines(m), "hotplug:N(report_disk_gone):/dev/sdb has gone away, its verifier is stopped"), 1);
}

// A probe compares identities as the start does: a second path to a unit
// gets no verifier, and the first keeps its own; a disk that comes to look
// like another makes both keep no state, so the one verifying with a state
// is started again without one.
TEST_F(Hotplug, TwinsFoundByAProbe) {
    {
        SCOPED_TRACE("a second path to a logical unit");
        sim::SimMachine m;
        sim::ScsiSpec lun;
        lun.designators = {{3, {0x50, 0x00, 0xc5, 0x00, 0xa1, 0xb2, 0xc3, 0xd4}}};
        m.add_node("/dev/sda", sim::ScsiDisk::make(lun));
        m.processes[5000] = {"smartd", "-c", conf};
        t0 = m.now_ns + 1000 * kSecond;
        m.signals_at.emplace_back(t0, SIGHUP);
        m.on_signal = [&m, lun](int) { m.add_node("/dev/sdb", sim::ScsiDisk::make(lun)); };
        RunResult r = run(m, 300 * kSecond);
        EXPECT_EQ(r.how, Ended::SleepLimit);
        const std::vector<std::string> ev = after_probe(m);
        EXPECT_EQ(count(ev, "fork"), 1) << "smartd alone";
        EXPECT_FALSE(killed(m, 100));
        EXPECT_EQ(count(log_lines(m), "twins:N(twins):verifying /dev/sda once for its logical unit, also reached as "
                                      "/dev/sdb (the same model, serial number, capacity and unit id): not verified "
                                      "there"),
                  1);
    }
    {
        SCOPED_TRACE("a disk that looks like one verified");
        sim::SimMachine m;
        two_disks(m);
        m.signals_at.emplace_back(t0, SIGHUP);
        m.on_signal = [&m](int) { m.add_node("/dev/sdc", sim::AtaDisk::make(sata("SATA0001"))); };
        RunResult r = run(m, 300 * kSecond);
        EXPECT_EQ(r.how, Ended::SleepLimit);
        const std::vector<std::string> ev = after_probe(m);
        EXPECT_EQ(count(ev, "kill 100 15"), 1) << "sda's verifier, which kept a state";
        EXPECT_FALSE(killed(m, 101));
        EXPECT_EQ(count(ev, "pipe"), 0) << "no disk is gone";
        EXPECT_EQ(count(ev, "fork"), 3) << "sda's and sdc's verifiers, and smartd";
        const std::vector<std::string> lines = log_lines(m);
        for (const char* l : {"twins:N(twins):/dev/sda keeps no verify state: /dev/sdc has the same model, serial "
                              "number and capacity, and nothing shows them to be one unit",
                              "twins:N(twins):/dev/sdc keeps no verify state: /dev/sda has the same model, serial "
                              "number and capacity, and nothing shows them to be one unit"})
            EXPECT_EQ(count(lines, l), 1) << l;
    }
}

TEST_F(Hotplug, ARequestDuringTheStartIsKeptForLater) {
    sim::SimMachine m;
    two_disks(m);
    // Within the ten seconds after the first verifier.
    m.signals_at.emplace_back(m.now_ns + 5 * kSecond, SIGHUP);
    t0 = m.now_ns;
    RunResult r = run(m, 120 * kSecond);
    EXPECT_EQ(r.how, Ended::SleepLimit);
    EXPECT_EQ(count(log_lines(m), kProbeLine), 1);
}

TEST_F(Hotplug, WithoutForegroundOrInListModeSighupIsNotCaught) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-p", dir.string(), "a@example.org"},
                                          {"-l", "-f", "-p", dir.string()}}) {
        sim::SimMachine m;
        two_disks(m);
        m.sleep_limit = 4;
        sim::run_skavreld(m, args);
        EXPECT_EQ(count(m.events, "signal " + std::to_string(SIGHUP) + " other"), 0);
    }
}

constexpr char kGoneLine[] = "hotplug:N(report_disk_gone):/dev/sdb has gone away, its verifier is stopped";

// The probe's gone line goes to the journal as the verifier's own do: with
// the disk's fields and the gone-away MESSAGE_ID.
TEST_F(Hotplug, TheGoneLineCarriesTheDiskInTheJournal) {
    sim::SimMachine m;
    two_disks(m);
    m.journal_socket = true;
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m](int) { m.remove_node("/dev/sdb"); };
    run(m, 300 * kSecond);
    const sim::JournalEntry* gone = nullptr;
    for (const auto& e : m.journal)
        for (const auto& [k, v] : e)
            if (k == "MESSAGE" && v.find("has gone away, its verifier is stopped") != std::string::npos)
                gone = &e;
    ASSERT_NE(gone, nullptr);
    auto field = [gone](const std::string& name) {
        for (const auto& [k, v] : *gone)
            if (k == name)
                return v;
        return std::string("(none)");
    };
    EXPECT_EQ(field("MESSAGE_ID"), "6b600e28c6c5492ab3f2b20fc94001d1");
    EXPECT_EQ(field("SKAVRELD_DEVICE"), "/dev/sdb");
    EXPECT_EQ(field("SKAVRELD_SERIAL"), "SATA0002");
    EXPECT_EQ(field("SKAVRELD_MODEL"), "SATA DISK");
    // The lines that follow (the inventory) are not about the gone disk.
    std::size_t later = 0;
    for (auto e = m.journal.begin() + (gone - m.journal.data()) + 1; e != m.journal.end(); ++e, ++later)
        for (const auto& [k, v] : *e)
            EXPECT_NE(k + "=" + v, "SKAVRELD_SERIAL=SATA0002");
    EXPECT_GT(later, 0u);
}

// A disk that only moved to another name is the same disk: its verifier
// starts again under the new name, and nothing says it went away.
TEST_F(Hotplug, ADiskThatOnlyMovedIsNotReportedGone) {
    sim::SimMachine m;
    two_disks(m);
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m](int) {
        m.remove_node("/dev/sdb");
        m.add_node("/dev/sdc", sim::AtaDisk::make(sata("SATA0002")));
    };
    run(m, 300 * kSecond);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "kill 101 15"), 1) << "its verifier reads the old name";
    EXPECT_EQ(count(log_lines(m), kGoneLine), 0);
    EXPECT_EQ(count(ev, "pipe"), 0) << "no gone-away mail";
    EXPECT_EQ(count(ev, "fork"), 2) << "its verifier on /dev/sdc and smartd";
}

// Two disks alike in model, serial number and size, told apart by their
// unique id (a SCSI NAA): one put in the other's place is another disk.
TEST_F(Hotplug, TheUniqueIdTellsTwoDisksApart) {
    auto scsi = [](std::uint8_t naa_last) {
        sim::ScsiSpec s;
        s.serial = "SCSI0001";
        s.unit_serial = "SCSI0001";
        s.designators = {{3, {0x50, 0x00, 0xc5, 0x00, 0x12, 0x34, 0x56, naa_last}}};
        return s;
    };
    sim::SimMachine m;
    m.add_node("/dev/sda", sim::AtaDisk::make(sata("SATA0001")));
    m.add_node("/dev/sdb", sim::ScsiDisk::make(scsi(0x78)));
    t0 = m.now_ns + 1000 * kSecond;
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m, &scsi](int) { m.add_node("/dev/sdb", sim::ScsiDisk::make(scsi(0x79))); };
    run(m, 300 * kSecond);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "kill 101 15"), 1);
    EXPECT_FALSE(killed(m, 100));
    EXPECT_EQ(count(log_lines(m), kGoneLine), 1) << "the first disk is no longer there";
    EXPECT_EQ(count(ev, "fork"), 3) << "the mail, the new disk's verifier and smartd";
}

// A 3ware controller that comes: smartd and every checker of the controllers
// there were are stopped, and started again, one quelmon per controller now.
TEST_F(Hotplug, AnotherControllerRestartsTheCheckers) {
    sim::SimMachine m;
    m.add_node("/dev/sda", sim::AtaDisk::make(sata("SATA0001")));
    sim::TwareSpec twa;
    twa.family = sim::TwareFamily::Twa;
    twa.units[0] = sata("TWA0000");  // a controller counts by the units that answer
    sim::TwareController::make(twa)->attach(m, 0);
    m.processes[5000] = {"smartd", "-c", conf};
    m.processes[6000] = {"quelmon", "0", "someone@example.org"};
    m.parents[5000] = m.parents[6000] = m.pid;
    t0 = m.now_ns + 1000 * kSecond;
    m.signals_at.emplace_back(t0, SIGHUP);
    // The second controller's unit answers from the probe on.
    auto second = sim::TwareController::make({});
    second->attach(m, 1);
    m.on_signal = [second](int) { second->desc.units[0] = sata("TWA1000"); };
    run(m, 300 * kSecond);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "kill 5000 15"), 1);
    EXPECT_EQ(count(ev, "kill 6000 15"), 1) << "the old checker runs on";
    EXPECT_EQ(m.processes.count(6000), 0u);
    EXPECT_EQ(count(ev, "fork"), 3) << "smartd and two checkers";
}

// A verifier that answers the liveness probe with EPERM is alive: the probe
// stops it when its disk is gone, and reports the disk.
TEST_F(Hotplug, AVerifierAnsweringEpermIsAlive) {
    sim::SimMachine m;
    two_disks(m);
    m.refuses_signals.insert(101);
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m](int) { m.remove_node("/dev/sdb"); };
    run(m, 300 * kSecond);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "kill 101 15"), 1);
    EXPECT_EQ(count(ev, "kill 101 9"), 1) << "it never answered as ended";
    EXPECT_EQ(count(log_lines(m), kGoneLine), 1);
}

// A disk pulled and pushed in again within one burst: same identity, same
// names; its verifier ended on the device that went, and a new one reads
// the device that came.
TEST_F(Hotplug, ADiskReseatedWithinOneBurstGetsANewVerifier) {
    sim::SimMachine m;
    two_disks(m);
    m.signals_at = {{t0, SIGHUP}, {t0 + kSecond, SIGHUP}};
    m.on_signal = [&m, n = 0](int sig) mutable {
        if (sig != SIGHUP)
            return;
        if (n++ == 0) {
            m.remove_node("/dev/sdb");
            m.end_child(101, 1);  // its verifier met the end of the device and ended
        } else {
            m.add_node("/dev/sdb", sim::AtaDisk::make(sata("SATA0002")));
        }
    };
    run(m, 300 * kSecond);
    std::vector<std::string> lines = log_lines(m);
    EXPECT_EQ(count(lines, kProbeLine), 1);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_FALSE(killed(m, 100));
    EXPECT_EQ(count(lines, kGoneLine), 0) << "it is there";
    EXPECT_EQ(count(ev, "fork"), 2) << "a verifier for /dev/sdb, and smartd";
}

// A verifier ended and was reaped; its pid went to another program. The
// probe that finds its disk gone signals nobody under that pid.
TEST_F(Hotplug, AReusedPidIsNeverSignalled) {
    sim::SimMachine m;
    two_disks(m);
    // SIGURG marks moments of the test; the daemon ignores it.
    m.signals_at = {{t0 - 600 * kSecond, SIGURG}, {t0 - 500 * kSecond, SIGURG}, {t0, SIGHUP}};
    m.on_signal = [&m, n = 0](int sig) mutable {
        if (sig != SIGURG)
            return;
        if (n++ == 0) {
            m.end_child(101, 1);
            return;
        }
        ASSERT_TRUE(m.child(101)->reaped) << "reaped as it ended";
        m.processes[101] = {"sshd"};
        m.parents[101] = 1;
        m.remove_node("/dev/sdb");
    };
    run(m, 300 * kSecond);
    EXPECT_FALSE(killed(m, 101));
    EXPECT_EQ(m.processes.count(101), 1u);
    EXPECT_TRUE(m.subreaper);
}

// smartd is found as a child of the daemon: a process with its exact command
// line under another parent (a user's, a container's) is never signalled.
TEST_F(Hotplug, ALookAlikeSmartdIsNeverSignalled) {
    sim::SimMachine m;
    two_disks(m);
    m.processes[7000] = {"smartd", "-c", conf};
    m.parents[7000] = 4000;
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m](int) { m.remove_node("/dev/sdb"); };
    run(m, 300 * kSecond);
    std::vector<std::string> ev = after_probe(m);
    EXPECT_EQ(count(ev, "kill 5000 15"), 1) << "ours is restarted";
    EXPECT_FALSE(killed(m, 7000));
    EXPECT_EQ(m.processes.count(7000), 1u);
}

// A verifier that ends while its disk stays starts again after 1 minute,
// then 5, 15, 60 and hourly; each end has its one line as it starts again.
TEST_F(Hotplug, AVerifierThatEndsStartsAgainAfterABackOff) {
    sim::SimMachine m;
    two_disks(m);
    const std::string line = "hotplug:N(restart_verifier):the verifier of /dev/sdb ended (exit status 3) and is "
                             "started again";
    const std::string killed_line = "hotplug:N(restart_verifier):the verifier of /dev/sdb ended (signal 9) and is "
                                    "started again";
    // Each SIGURG ends the verifier of /dev/sdb then running: soon after
    // each start the steps grow to the last, which holds; after two hours
    // of work the next end is taken as new and waits the first step again.
    const std::int64_t end_minutes[] = {0, 10, 30, 60, 150, 330};
    const std::int64_t minutes[] = {1, 5, 15, 60, 60, 1};
    std::vector<std::int64_t> ends;
    for (std::int64_t e : end_minutes)
        ends.push_back(t0 + e * 60 * kSecond);
    for (std::int64_t t : ends)
        m.signals_at.emplace_back(t, SIGURG);
    m.on_signal = [&m, this, n = 0](int sig) mutable {
        if (sig != SIGURG)
            return;
        // The verifier now is the last fork since t0: nothing else forks.
        pid_t current = 101;
        for (const auto& c : m.children)
            if (c.forked_ns >= t0)
                current = c.pid;
        if (m.child(current)->ends_ns >= 0)
            return;  // not started again
        const bool by_signal = n++ == 1;
        m.end_child(current, by_signal ? 0 : 3, by_signal ? SIGKILL : 0);
    };
    run(m, 340 * 60 * kSecond);
    std::vector<std::string> lines = log_lines(m);
    EXPECT_EQ(count(lines, line), 5);
    EXPECT_EQ(count(lines, killed_line), 1);
    std::vector<std::int64_t> forks;
    for (const auto& c : m.children)
        if (c.forked_ns >= t0)
            forks.push_back(c.forked_ns);
    ASSERT_EQ(forks.size(), std::size(minutes));
    for (std::size_t i = 0; i < forks.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(forks[i] - ends[i], minutes[i] * 60 * kSecond);
        EXPECT_LT(forks[i] - ends[i], minutes[i] * 60 * kSecond + 2 * kSecond);
    }
}

}  // namespace

namespace {

// A verifier that ends while the daemon waits for a mail transport (a
// gone-away mail tried again) is started again a minute after its end, not
// at the end of the daemon's hour-long sleep: its SIGCHLD came before the
// sleep began and could not cut it short.
TEST_F(Hotplug, AVerifierEndedDuringAMailIsStartedAgainOnItsBackOff) {
    sim::SimMachine m;
    two_disks(m);
    sdb_state(dir, 0);
    bool pulled = false;
    int after_pull = 0;
    std::int64_t ended_at = -1;
    m.next_child_plan = [&] {
        sim::SimMachine::ChildPlan plan;
        if (!pulled)
            return plan;
        after_pull++;
        // The gone-away mail refused; smartd; the mail again, taking 5 s,
        // while the verifier of /dev/sda ends.
        if (after_pull == 1)
            plan.status = 75;
        if (after_pull == 3) {
            plan.runs_ns = 5 * kSecond;
            m.end_child(100, 3);
            ended_at = m.now_ns;
        }
        return plan;
    };
    pull_sdb_at_the_request(m, pulled);
    run(m, 600 * kSecond);
    ASSERT_GE(ended_at, 0) << "the mail was tried again";
    std::vector<std::int64_t> forks;
    for (const auto& c : m.children)
        if (c.forked_ns > ended_at)
            forks.push_back(c.forked_ns);
    ASSERT_FALSE(forks.empty()) << "the verifier of /dev/sda was not started again";
    // A minute after it is reaped, once the 5 s transport is done.
    EXPECT_GE(forks.front() - ended_at, 65 * kSecond);
    EXPECT_LT(forks.front() - ended_at, 67 * kSecond);
}

}  // namespace

namespace {

// With SCSI disks watched by their SMART, a probe applies the same rules: a disk
// whose SMART was turned on since gets its line and smartd starts again on it.
// The setting is the start's: a later change of the environment is not seen.
TEST_F(Hotplug, AProbeGivesSmartdTheScsiDiskWhoseSmartWasTurnedOn) {
    sim::SimMachine m;
    two_disks(m);
    auto sas = sim::ScsiDisk::make({.vendor = "SEAGATE", .product = "ST4000NM0023", .ie_flags = 0x08});
    m.add_node("/dev/sdc", sas);
    m.environment[kScsiSmartVariable] = "1";
    m.signals_at.emplace_back(t0, SIGHUP);
    m.on_signal = [&m, sas](int) {
        sas->desc.ie_flags = 0x10;  // smartctl -s on /dev/sdc
        m.environment[kScsiSmartVariable] = "0";
    };
    m.on_fork = [n = 0]() mutable { return pid_t{100 + n++}; };
    run(m, 300 * kSecond);

    std::vector<std::string> lines = log_lines(m);
    auto probe = std::find(lines.begin(), lines.end(), kProbeLine);
    ASSERT_NE(probe, lines.end());
    EXPECT_NE(std::find(lines.begin(), probe,
                        "thing:N(Thing_print):/dev/sdc: not given to smartd: SMART is off (DEXCPT set in mode page "
                        "0x1C); `smartctl -s on /dev/sdc` turns it on"),
              probe);
    EXPECT_TRUE(std::none_of(probe, lines.end(),
                             [](const std::string& l) { return l.find("not given to smartd") != std::string::npos; }));
    EXPECT_EQ(sim::read_file(conf), config_with({"/dev/sda", "/dev/sdb"}) +
                                        "/dev/sdc -d scsi -d removable -a -m someone@example.org -M daily\n");
    std::vector<std::string> ev = after_probe(m);
    EXPECT_NE(std::find(ev.begin(), ev.end(), "kill 5000 15"), ev.end()) << "smartd starts again on the new lines";
}

}  // namespace
