// One daemon per machine, on simulated machines: a second start meets the
// lock of the first while the first one's processes live, list mode never does.
#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <csignal>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "daemon/instance.h"
#include "sim/devices.h"
#include "sim/run_harness.h"
#include "sim/text.h"

namespace {

namespace fs = std::filesystem;
using sim::Ended;
using sim::RunResult;

const std::string kRefusal =
    "another skavreld is running (its daemon or verifiers hold /run/skavreld.lock); not starting";

sim::AtaSpec disk() {
    sim::AtaSpec a;
    a.model = "IDE DISK A";
    a.serial = "IDE0001";
    a.firmware = "FW1";
    a.sectors = 156301488;
    return a;
}

bool has_event(const sim::SimMachine& m, const std::string& prefix_text) {
    return std::any_of(m.events.begin(), m.events.end(),
                       [&](const std::string& e) { return e.rfind(prefix_text, 0) == 0; });
}

struct Instance : testing::Test {
    fs::path dir;
    sim::SimMachine m;
    void SetUp() override {
        char tmpl[] = "/tmp/instance_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        m.add_node("/dev/hda", sim::AtaDisk::make(disk()));
    }
    void TearDown() override {
        sim::reset_daemon_globals();
        fs::remove_all(dir);
    }
    RunResult start(std::vector<std::string> args) {
        args.insert(args.begin(), {"-p", dir.string()});
        m.events.clear();
        m.syslog_lines.clear();
        m.sleeps.clear();
        return sim::run_skavreld(m, args);
    }
};

TEST_F(Instance, TakenBeforeDetachingAndNotPassedToPrograms) {
    RunResult r = start({"ops@example.org"});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    auto lock = std::find(m.events.begin(), m.events.end(), "flock /run/skavreld.lock ex");
    auto detach = std::find(m.events.begin(), m.events.end(), "daemon 0 0");
    ASSERT_NE(lock, m.events.end());
    ASSERT_NE(detach, m.events.end());
    EXPECT_LT(lock, detach);

    auto open = std::find_if(m.opens.begin(), m.opens.end(),
                             [](const auto& o) { return o.first == kInstanceLock; });
    ASSERT_NE(open, m.opens.end());
    EXPECT_TRUE(open->second & O_CLOEXEC) << "smartd and quelmon would keep the lock";
    EXPECT_TRUE(open->second & O_CREAT) << "nothing creates it after a reboot";
    // Still held when main returns: the verifiers keep it.
    EXPECT_EQ(m.locked_paths(), std::vector<std::string>{kInstanceLock});
}

TEST_F(Instance, SecondStartRefusedUntilTheFirstIsGone) {
    ASSERT_TRUE(start({"ops@example.org"}).returned);
    fs::remove(dir / "etc" / "smartd.conf");

    for (auto mode : {std::vector<std::string>{"ops@example.org"}, {"-f", "ops@example.org"}}) {
        RunResult r = start(mode);
        EXPECT_EQ(r.how, Ended::Exit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "skavreld: " + kRefusal + "\n");
        ASSERT_EQ(m.syslog_lines.size(), 1u);
        EXPECT_EQ(m.syslog_lines[0].priority, LOG_ERR);
        EXPECT_EQ(sim::strip_line_numbers(m.syslog_lines[0].text), "instance:N(instance_lock):" + kRefusal + "\n");
        // Nothing started, nothing probed, nothing written.
        EXPECT_FALSE(has_event(m, "daemon"));
        EXPECT_FALSE(has_event(m, "fork"));
        EXPECT_TRUE(m.sleeps.empty()) << "a start by hand waits for nothing";
        EXPECT_FALSE(has_event(m, "exec"));
        EXPECT_FALSE(fs::exists(dir / "etc" / "smartd.conf"));
    }

    // A crash, a kill or the end of the last verifier: the kernel drops the lock.
    m.processes_gone();
    RunResult r = start({"ops@example.org"});
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_event(m, "daemon 0 0"));
    EXPECT_TRUE(fs::exists(dir / "etc" / "smartd.conf"));
}

// Started with 0-2 closed, the lock would be descriptor 0, and daemon() would
// put /dev/null there and drop it. Without a /dev/null to fill them with,
// the lock is moved above them all the same.
TEST_F(Instance, LockNeverTakesAStandardDescriptor) {
    for (bool dev_null : {true, false})
        for (auto mode : {std::vector<std::string>{"ops@example.org"}, {"-f", "ops@example.org"}}) {
            SCOPED_TRACE(std::string(dev_null ? "" : "no /dev/null, ") + mode[0]);
            m.processes_gone();
            if (!dev_null)
                m.add_node("/dev/null", std::make_shared<sim::NoDeviceNode>());
            m.sleep_limit = 3;
            m.close_standard_descriptors();
            RunResult r = start(mode);
            EXPECT_EQ(r.err, "");
            std::vector<int> fds = m.descriptors_on(kInstanceLock);
            ASSERT_EQ(fds.size(), 1u);
            EXPECT_GE(fds[0], 3);
            EXPECT_EQ(m.fcntl(fds[0], F_GETFD, 0), FD_CLOEXEC);
            EXPECT_EQ(m.locked_paths(), std::vector<std::string>{kInstanceLock});

            m.close_standard_descriptors();
            r = start({"ops@example.org"});
            EXPECT_EQ(r.how, Ended::Exit);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "skavreld: " + kRefusal + "\n");
        }
}

// A start by the service manager (the unit sets SKAVRELD_LOCK_WAIT) that meets
// the lock of a run whose verifier is stuck in a read waits for it, then
// exits with the status the unit restarts on.
TEST_F(Instance, ServiceStartWaitsForTheLockThenExitsToBeRetried) {
    // The earlier run: a verifier that holds the lock.
    int stuck = m.open_mode(kInstanceLock, O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(m.flock(stuck, LOCK_EX | LOCK_NB), 0);
    m.environment[kLockWaitVariable] = "120";
    m.sleep_limit = 200;
    const std::int64_t t0 = m.now_ns;
    m.naps.clear();
    RunResult r = start({"-f", "ops@example.org"});
    EXPECT_EQ(r.how, Ended::Exit);
    EXPECT_EQ(r.status, kLockBusyStatus);
    EXPECT_EQ(kLockBusyStatus, 75);
    EXPECT_EQ(m.now_ns - t0, 120'000'000'000) << "a try a second for 120 seconds";
    EXPECT_EQ(m.naps.size(), 120u);
    const std::string gave_up = "another skavreld still holds /run/skavreld.lock after 120 seconds; not starting "
                                "(exit status 75: the service manager starts it again)";
    EXPECT_EQ(r.err, "skavreld: " + gave_up + "\n");
    std::vector<std::string> lines;
    for (const auto& l : m.syslog_lines)
        lines.push_back(std::to_string(l.priority) + " " + sim::strip_line_numbers(l.text));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "3 instance:N(instance_lock):another skavreld is running (its daemon or verifiers hold "
                         "/run/skavreld.lock); waiting up to 120 seconds for it to end\n",
                         "3 instance:N(instance_lock):" + gave_up + "\n"}));
    EXPECT_FALSE(has_event(m, "fork"));
    EXPECT_FALSE(fs::exists(dir / "etc" / "smartd.conf"));

    // The stuck read ends after 7 seconds of the next wait: the start goes on.
    m.naps.clear();
    m.on_sleep = [&] {
        if (m.naps.size() == 7)
            m.close(stuck);
    };
    r = start({"ops@example.org"});
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::any_of(m.syslog_lines.begin(), m.syslog_lines.end(), [](const sim::SyslogRecord& l) {
        return sim::strip_line_numbers(l.text) ==
               "instance:N(instance_lock):/run/skavreld.lock is free after 7 seconds; starting\n";
    }));
    EXPECT_TRUE(has_event(m, "daemon 0 0"));
    EXPECT_EQ(m.locked_paths(), std::vector<std::string>{kInstanceLock});
}

// A reload (udev asks for one as disks drop off) or another signal may come
// at any moment of the lock wait: a burst of them, a few a second, leaves
// the wait as long as it was asked to be, on the clock.
TEST_F(Instance, SignalsDuringTheLockWaitDoNotShortenIt) {
    int stuck = m.open_mode(kInstanceLock, O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(m.flock(stuck, LOCK_EX | LOCK_NB), 0);
    m.environment[kLockWaitVariable] = "120";
    constexpr std::int64_t kS = 1'000'000'000;
    for (int sig : {SIGHUP, SIGCHLD}) {
        SCOPED_TRACE(sig);
        const std::int64_t t0 = m.now_ns;
        m.signals_at.clear();
        for (std::int64_t t = t0 + kS / 3; t < t0 + 200 * kS; t += 3 * kS / 10)
            m.signals_at.emplace_back(t, sig);
        RunResult r = start({"-f", "ops@example.org"});
        EXPECT_EQ(r.how, Ended::Exit);
        EXPECT_EQ(r.status, kLockBusyStatus);
        EXPECT_GE(m.now_ns - t0, 120 * kS);
        EXPECT_LT(m.now_ns - t0, 121 * kS);
        sim::reset_daemon_globals();
    }
    m.signals_at.clear();
}

// Anything but a plain number of seconds up to an hour waits for nothing.
TEST_F(Instance, LockWaitThatIsNoNumberIsRefusedAtOnce) {
    int other = m.open_mode(kInstanceLock, O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(m.flock(other, LOCK_EX | LOCK_NB), 0);
    for (const char* value : {"", "0", "-5", "+5", " 5", "5s", "3601", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("'") + value + "'");
        m.environment[kLockWaitVariable] = value;
        RunResult r = start({"ops@example.org"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(m.sleeps.empty());
        EXPECT_EQ(r.err, "skavreld: " + kRefusal + "\n");
        bool warned = !m.syslog_lines.empty() &&
                      sim::strip_line_numbers(m.syslog_lines[0].text) ==
                          std::string("instance:N(instance_lock):ignoring SKAVRELD_LOCK_WAIT=") + value +
                              ": not a number of seconds up to 3600\n";
        EXPECT_EQ(warned, value[0] != '\0' && std::string(value) != "0");
    }
}

TEST_F(Instance, ListModeNeverRefusedAndNeverLocks) {
    ASSERT_TRUE(start({"ops@example.org"}).returned);
    std::size_t opens_before = m.opens.size();
    RunResult r = start({"-l"});
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("would run"), std::string::npos);
    EXPECT_FALSE(has_event(m, "flock"));
    EXPECT_TRUE(std::none_of(m.opens.begin() + static_cast<long>(opens_before), m.opens.end(),
                             [](const auto& o) { return o.first == kInstanceLock; }));
}

TEST_F(Instance, UsageErrorsDoNotTouchTheLock) {
    for (auto args : {std::vector<std::string>{}, {"-h"}, {"-q", "root"}}) {
        RunResult r = start(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(m.run_files.empty());
    }
}

}  // namespace
