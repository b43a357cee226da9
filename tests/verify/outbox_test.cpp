// The verifier's promises about its warnings and its stops: a warning is
// pending until the transport accepts it, retried, and never lost to a kill;
// a stop ends it within seconds with its place saved.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "report/mail.h"
#include "verify/verify_fixture.h"

namespace verify_test {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr int kTempFail = 75;  // EX_TEMPFAIL: an MTA restarting, a full spool

// The end of a pass, where the mails are: a disk of 1 MiB slices whose
// verifier resumes six slices before the end, with unreadable blocks in the
// first and the fourth of them.
struct Outbox : VerifyTest {
    const std::uint64_t rate = kMiB;
    const std::uint64_t capacity = rate * 10080;
    const std::uint64_t tail = capacity - 6 * rate;
    const std::set<std::uint64_t> bad = {tail / 512 + 5, tail / 512 + 6, tail / 512 + 7, (tail + 3 * rate) / 512 + 100,
                                         (tail + 3 * rate) / 512 + 200};

    void SetUp() override {
        VerifyTest::SetUp();
        make_device(capacity).bad_blocks = bad;
    }
    // A pass at its tail, begun started_ago seconds ago (0: one that ran
    // far ahead of its week).
    void resume_at_tail(std::uint64_t started_ago = 0) {
        VerifyProgress p;
        p.offset = tail;
        p.next_block = tail / 512;
        p.block_size = 512;
        p.pass_started = wall_s() - started_ago;
        std::filesystem::create_directories(state_dir());
        std::ofstream(state_path(capacity)) << format_state(identity(capacity), p);
    }
    // A new process of the verifier on the same prefix and disk.
    sim::Ended restart(double minutes) {
        m.processes_gone();
        return run(capacity, minutes);
    }
    static std::string subject(const sim::SimMachine::Child& c) {
        const std::size_t at = c.input.find("\nSubject: ");
        return at == std::string::npos ? "" : c.input.substr(at + 10, c.input.find('\n', at + 1) - at - 10);
    }
    // Mails the transport accepted (read whole, exit 0, not killed), by subject.
    std::map<std::string, int> accepted() const {
        std::map<std::string, int> out;
        for (const auto& c : m.children)
            if (c.input_ended && c.plan.status == 0 && c.killed_by == 0)
                out[subject(c)]++;
        return out;
    }
    std::vector<std::string> lines_with(const std::string& what) const {
        std::vector<std::string> out;
        for (const std::string& l : log_lines())
            if (l.find(what) != std::string::npos)
                out.push_back(l);
        return out;
    }
    // The transport refuses its first `refusals` runs, then accepts.
    void transport_refuses(int refusals) {
        m.next_child_plan = [this, refusals] {
            return static_cast<int>(m.children.size()) < refusals ? sim::SimMachine::ChildPlan{kTempFail, 0, true}
                                                                    : sim::SimMachine::ChildPlan{0, 0, true};
        };
    }
};

const std::string kUnreadable = "skavreld on testhost: unreadable blocks on /dev/sdq";
const std::string kCompleted = "skavreld on testhost: 5 unreadable blocks on /dev/sdq, verify pass completed";

// The audit's reproduction: a transport that refused once was never tried
// again, in the pass or after a restart. Now the warning stays pending (in
// the state, the metrics and one log line) and goes out on its schedule.
TEST_F(Outbox, ARefusedWarningIsPendingAndRetriedInThePassAndAfterARestart) {
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "retried by a restarted verifier" : "retried within the pass");
        fresh();
        m.children.clear();
        resume_at_tail();
        std::filesystem::create_directories(settings.textfile_dir);
        transport_refuses(1);
        // The first slice, its warning refused.
        run(capacity, restarted ? 0.5 : 1.5);
        if (restarted) {
            const VerifyProgress p = saved_state(capacity);
            EXPECT_EQ(p.pending, static_cast<std::uint32_t>(kPendingUnreadable));
            EXPECT_EQ(p.mail_tries, 1u);
            EXPECT_EQ(p.mail_failures, 1u);
            // It ended at the refusal: its next sleep would have passed the bound.
            EXPECT_EQ(p.next_mail, wall_s() + 60) << "a minute after the refusal";
            const std::string metrics = (std::filesystem::path(settings.textfile_dir) /
                                         ("skavreld-" + state_file_name(identity(capacity)) + ".prom"))
                                            .string();
            std::ifstream in(metrics);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("skavreld_verify_mail_pending{device=\"/dev/sdq\",serial=\"SN0001\"} 1\n"),
                      std::string::npos)
                << text;
            restart(0.5);
        }
        ASSERT_EQ(m.children.size(), 2u);
        EXPECT_EQ(subject(m.children[0]), kUnreadable);
        EXPECT_EQ(subject(m.children[1]), kUnreadable);
        EXPECT_EQ(accepted()[kUnreadable], 1);
        const VerifyProgress p = saved_state(capacity);
        EXPECT_EQ(p.pending, 0u);
        EXPECT_EQ(p.mail_tries, 0u);
        EXPECT_EQ(p.mail_failures, 1u);
        EXPECT_EQ(lines_with("can't mail"),
                  std::vector<std::string>{line("can't mail unreadable blocks warning about /dev/sdq: "
                                                "/usr/sbin/sendmail exited with status 75")});
        EXPECT_EQ(lines_with("mailed unreadable"),
                  std::vector<std::string>{line("mailed unreadable blocks warning about /dev/sdq after 1 failed attempts")});
    }
}

// A transport that refuses until the pass completes: the first-blocks
// warning is overtaken by the completed-pass mail, which says so; the back-off
// spaces the attempts 1, 5, 15 minutes apart.
TEST_F(Outbox, TheCompletedPassMailSaysWhenTheFirstWarningNeverWentOut) {
    resume_at_tail();
    transport_refuses(2);
    run(capacity, 6.5);
    // Refused after slice 0, again after slice 1 (a minute on); then 5
    // minutes would be due, but the pass completes after slice 5.
    ASSERT_EQ(m.children.size(), 3u);
    EXPECT_EQ(m.children[1].forked_ns - m.children[0].forked_ns, 60 * kSecond);
    EXPECT_EQ(subject(m.children[2]), kCompleted);
    const std::string& body = m.children[2].input;
    EXPECT_NE(body.find("It has read the whole disk.\n"
                        "The earlier mail about this pass's first unreadable blocks never went out:\n"
                        "the mail system refused it until the pass completed.\n\nWhat to do:\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("  block " + std::to_string(*bad.begin()) + ", 3 blocks:"), std::string::npos) << body;
    const VerifyProgress p = saved_state(capacity);
    EXPECT_EQ(p.pending, 0u);
    EXPECT_EQ(p.mail_failures, 2u);
    EXPECT_EQ(p.last_bad_blocks, 5u);
}

// A pass that ran far ahead of its week on an idle disk rests until the
// schedule's end; a refused warning is tried on its own schedule meanwhile,
// not days later with the next pass.
TEST_F(Outbox, APendingWarningIsRetriedWhileAnEarlyPassRests) {
    sim::add_stat_files(m, dev, 8, 16);
    pace = PaceOptions{};
    resume_at_tail();
    transport_refuses(2);
    run(capacity, 30);
    // The first warning refused; the pass completes seconds later, its mail
    // refused, then taken five minutes on; nothing of the next pass yet.
    ASSERT_EQ(m.children.size(), 3u);
    EXPECT_EQ(subject(m.children[1]), kCompleted);
    EXPECT_EQ(subject(m.children[2]), kCompleted);
    EXPECT_EQ(m.children[2].forked_ns - m.children[1].forked_ns, 300 * kSecond);
    EXPECT_EQ(accepted()[kCompleted], 1);
    EXPECT_EQ(saved_state(capacity).pending, 0u);
    EXPECT_EQ(saved_state(capacity).offset, 0u) << "the next pass has not started";
}

// SIGKILL at every point where the verifier saves (a write or rename of a
// file), sends (a fork of the transport, a wait for it) or sleeps, through
// the end of a pass with unreadable blocks and a transport that refuses
// once, then a new verifier on the same prefix and disk. After each: the
// pass resumed at or before the first block not yet read, every unreadable
// block is counted once, and each warning reached the transport at least
// once and at most twice.
TEST_F(Outbox, KilledAtEveryStepThePromisesHold) {
    const double minutes = 10;  // the tail, the pause, and the next pass's first slices
    auto scenario = [&] {
        fresh();
        m.children.clear();
        dev->reads.clear();
        m.kill_points = 0;
        resume_at_tail(7 * 86400);  // on its week: the next pass starts after the pause
        transport_refuses(1);
    };
    scenario();
    run(capacity, minutes);
    const long points = m.kill_points;
    EXPECT_EQ(accepted(), (std::map<std::string, int>{{kUnreadable, 1}, {kCompleted, 1}}));
    ASSERT_GT(points, 40);
    RecordProperty("kill_points", static_cast<int>(points));
    int duplicates = 0;
    std::map<std::string, int> kinds;  // kill points by call

    for (long k = 1; k <= points; k++) {
        SCOPED_TRACE("killed at point " + std::to_string(k) + " of " + std::to_string(points));
        scenario();
        m.kill_at = k;
        const sim::Ended end = run(capacity, minutes);
        const std::string killed_in = m.killed_in;
        ASSERT_EQ(end.how, sim::Ended::Signal);
        ASSERT_EQ(end.status, SIGKILL);
        m.kill_at = -1;
        // The first block not yet read when it died: a block read alone that
        // failed was read (and found unreadable).
        std::uint64_t unread = tail;
        for (const auto& r : dev->reads)
            if (r.offset == unread)
                unread += r.result > 0 ? static_cast<std::uint64_t>(r.result) : r.result < 0 && r.count == 512 ? 512 : 0;
        const std::size_t before = dev->reads.size();
        restart(minutes);
        ASSERT_GT(dev->reads.size(), before);
        if (unread < capacity) {
            EXPECT_LE(dev->reads[before].offset, unread) << "resumed after a block never read";
        }
        const VerifyProgress p = saved_state(capacity);
        EXPECT_EQ(p.passes, 1u);
        EXPECT_EQ(p.last_bad_blocks, bad.size()) << "each unreadable block counted once";
        EXPECT_EQ(p.pending, 0u);
        for (const std::string& s : {kUnreadable, kCompleted}) {
            const int n = accepted()[s];
            EXPECT_GE(n, 1) << s;
            EXPECT_LE(n, 2) << s;
        }
        // A second copy only when the transport had accepted the first: the
        // kill fell on the wait that would have seen it, or on the save after
        // (its write, its flush, its rename).
        if (accepted()[kUnreadable] == 2 || accepted()[kCompleted] == 2) {
            duplicates++;
            EXPECT_TRUE(killed_in == "waitpid" || killed_in == "write" || killed_in == "fsync" ||
                        killed_in == "renameat2")
                << killed_in;
        }
        kinds[killed_in]++;
        if (HasFailure())
            break;
    }
    RecordProperty("duplicates", duplicates);
    std::printf("kill points: %ld, of which %d sent a warning twice; by call:", points, duplicates);
    for (const auto& [call, n] : kinds)
        std::printf(" %s %d", call.c_str(), n);
    std::printf("\n");
}

// A stop while the transport hangs, or one that lands during a read, ends
// the verifier within seconds, its place and its pending warning saved.
TEST_F(Outbox, AStopIsPromptInAMailWaitAndAfterARead) {
    struct Case {
        const char* name;
        bool hung_transport;
        std::int64_t read_ns;  // each read's time
        std::int64_t signal_at;
    } cases[] = {
        {"while the transport hangs", true, 0, 5 * kSecond},
        {"during a read", false, 2 * kSecond, kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        m.children.clear();
        dev->reads.clear();
        dev->latency_ns = c.read_ns;
        // A slice read whole in one request, so that no block-by-block read
        // looks at the stop before the sleep does.
        dev->bad_blocks = c.hung_transport ? bad : std::set<std::uint64_t>{};
        resume_at_tail();
        m.next_child_plan = nullptr;
        m.child_plan = c.hung_transport ? sim::SimMachine::ChildPlan{0, -1, true} : sim::SimMachine::ChildPlan{};
        const std::int64_t start = m.now_ns;
        m.signals_at = {{start + c.signal_at, SIGTERM}};
        const sim::Ended end = run(capacity, 3);
        EXPECT_EQ(end.how, sim::Ended::ExitNow);
        EXPECT_LE(m.now_ns - (start + c.signal_at), 3 * kSecond) << "ended promptly";
        const VerifyProgress p = saved_state(capacity);
        EXPECT_EQ(p.offset, tail + rate) << "the slice read is kept";
        if (c.hung_transport) {
            EXPECT_EQ(p.pending, static_cast<std::uint32_t>(kPendingUnreadable));
            EXPECT_EQ(m.children.at(0).killed_by, SIGKILL);
            // Killed for the stop, the transport neither refused nor failed.
            EXPECT_EQ(p.mail_failures, 0u);
            EXPECT_EQ(p.mail_tries, 0u);
            EXPECT_TRUE(lines_with("can't mail").empty());
        }
    }
}

// The last of many verifiers started together mails the warning a verifier
// before it could not, at once: long before its turn comes.
TEST_F(Outbox, APendingWarningGoesOutBeforeTheTurn) {
    resume_at_tail();
    VerifyProgress p = saved_state(capacity);
    p.pending = kPendingUnreadable;
    p.mailed = kMailedUnreadable;
    p.bad_blocks = 3;
    p.bad_runs = 1;
    p.ranges = {{*bad.begin(), 3}};
    std::ofstream(state_path(capacity)) << format_state(identity(capacity), p);
    pace.turn = 35;
    run(capacity, 1);
    EXPECT_EQ(accepted()[kUnreadable], 1);
    ASSERT_FALSE(m.children.empty());
    EXPECT_LT(m.children[0].forked_ns - (m.now_ns - kMin), kSecond) << "at once";
    EXPECT_TRUE(dev->reads.empty()) << "its first read still waits for its turn";
    EXPECT_EQ(saved_state(capacity).pending, 0u);
}

// A pass that met unreadable blocks, its completed-pass mail refused, then
// a clean pass: the warning is not dropped. It stays pending, with what the
// first pass met held beside the clean pass's figures, and the mail that
// finally goes out tells both.
TEST_F(Outbox, ACleanPassKeepsTheWarningOfThePassBefore) {
    resume_at_tail(7 * 86400);
    transport_refuses(1000);
    run(capacity, 6.5);
    VerifyProgress p = saved_state(capacity);
    ASSERT_EQ(p.passes, 1u);
    ASSERT_EQ(p.pending & kPendingPassCompleted, static_cast<std::uint32_t>(kPendingPassCompleted));

    // The next pass, at its tail a week on, meets nothing.
    dev->bad_blocks.clear();
    p.offset = tail;
    p.next_block = tail / 512;
    p.pass_started = wall_s() - 7 * 86400;
    std::ofstream(state_path(capacity)) << format_state(identity(capacity), p);
    restart(6.5);
    p = saved_state(capacity);
    ASSERT_EQ(p.passes, 2u);
    EXPECT_EQ(p.last_bad_blocks, 0u) << "the last pass is the clean one";
    EXPECT_EQ(p.pending & kPendingPassCompleted, static_cast<std::uint32_t>(kPendingPassCompleted))
        << "a clean pass cleared a warning that was never delivered";
    EXPECT_EQ(p.held_passes, 1u);
    EXPECT_EQ(p.held_bad_blocks, 5u);

    // The mail system works again: the warning goes out at the restart.
    m.children.clear();
    m.next_child_plan = nullptr;
    m.child_plan = {};
    restart(0.5);
    ASSERT_EQ(accepted()[kCompleted], 1) << (m.children.empty() ? "" : subject(m.children.back()));
    const std::string& body = m.children.back().input;
    EXPECT_NE(body.find("has completed a pass\nthat read every block, after a pass that met blocks the disk could "
                        "not read.\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("Unreadable blocks in that pass: 5, in 3 ranges.\n"), std::string::npos) << body;
    EXPECT_NE(body.find("  block " + std::to_string(*bad.begin()) + ", 3 blocks:"), std::string::npos) << body;
    p = saved_state(capacity);
    EXPECT_EQ(p.pending, 0u);
    EXPECT_EQ(p.held_passes, 0u);
}

// A disk gone: its verifier stays while the warning waits, tries it on the
// schedule past the third refusal (1, 5, 15, 60 minutes), keeps its figures
// fresh meanwhile, and ends once the transport has taken it.
TEST_F(Outbox, AVerifierWhoseDiskWentAwayStaysToRetry) {
    resume_at_tail();
    dev->bad_blocks.clear();
    dev->gone_errno = ENODEV;
    transport_refuses(4);
    std::uint64_t oldest = 0;
    std::size_t mailing = 0;
    std::uint64_t until = 0;
    m.on_sleep = [&] {
        std::ifstream in(state_path(capacity));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        VerifyProgress p;
        if (parse_state(text, identity(capacity), p) != StateCheck::Ok)
            return;
        if (wall_s() > p.updated)
            oldest = std::max(oldest, wall_s() - p.updated);
        if (p.activity == VerifyActivity::Mailing && p.activity_until == p.next_mail && p.next_mail != until)
            mailing++, until = p.next_mail;
    };
    EXPECT_EQ(run(capacity, 120).how, sim::Ended::ExitNow);
    m.on_sleep = nullptr;
    ASSERT_EQ(m.children.size(), 5u);
    const std::int64_t steps[] = {60, 300, 900, 3600};
    for (std::size_t i = 0; i < std::size(steps); i++)
        EXPECT_EQ(m.children[i + 1].forked_ns - m.children[i].forked_ns, steps[i] * kSecond) << i;
    EXPECT_EQ(accepted()["skavreld on testhost: /dev/sdq has gone away"], 1);
    EXPECT_LE(oldest, 61u) << "figures at most a minute old while it waits";
    EXPECT_EQ(mailing, 4u) << "waiting for each attempt, it says so";
    const VerifyProgress p = saved_state(capacity);
    EXPECT_EQ(p.pending, 0u);
    EXPECT_EQ(p.mail_failures, 4u);
    EXPECT_EQ(p.offset, tail) << "the slice it could not read is read again by a later start";
}

// A disk whose capacity changed is another disk to the state: its verifier,
// started with the new capacity, begins a new pass rather than resuming.
TEST_F(Outbox, AResizedDiskGetsANewPass) {
    resume_at_tail();
    dev->bad_blocks.clear();
    const std::uint64_t grown = capacity + 64 * rate;
    dev->set_size(grown);
    run(grown, 0.5);
    ASSERT_FALSE(dev->reads.empty());
    EXPECT_EQ(dev->reads.front().offset, 0u);
    EXPECT_EQ(saved_state(grown).offset, verify_rate(grown));
    EXPECT_EQ(saved_state(capacity).offset, tail) << "the old size's state untouched";
}

}  // namespace
}  // namespace verify_test
