// One daemon per machine, on simulated machines: a second start meets the
// lock of the first while the first one's processes live, list mode never does.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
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
