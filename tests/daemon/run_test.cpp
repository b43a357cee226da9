// Whole runs of the daemon on simulated machines: what a person would see on
// standard output, in the system log, in the configuration file, and which
// processes it starts, in which order.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/block_device.h"
#include "sim/devices.h"
#include "sim/run_harness.h"
#include "sim/text.h"
#include "state/verify_state.h"

namespace {

namespace fs = std::filesystem;
using sim::Ended;
using sim::RunResult;
using sim::read_file;
using sim::strip_line_numbers;

std::string pad(const std::string& s, std::size_t width) { return s + std::string(width - s.size(), ' '); }

sim::AtaSpec ata(const std::string& model, const std::string& serial, std::uint64_t sectors, bool libata = false) {
    sim::AtaSpec a;
    a.model = model;
    a.serial = serial;
    a.firmware = "FW" + serial.substr(serial.size() - 1);
    a.sectors = sectors;
    a.libata = libata;
    return a;
}

// The machine of a small server room:
//   /dev/hda, /dev/hdc   IDE disks
//   /dev/sda             a SATA disk that answers IDENTIFY through libata
//   /dev/sdb             a SCSI disk
//   /dev/sdc             the logical unit of a 3ware 9000 controller (/dev/twa0),
//                        whose disks sit on ports 0 and 5
//   /dev/twe0            a twe controller with one disk, on port 2
void mixed_machine(sim::SimMachine& m) {
    m.add_node("/dev/hda", sim::AtaDisk::make(ata("IDE DISK A", "IDE0001", 156301488)));
    m.add_node("/dev/hdc", sim::AtaDisk::make(ata("IDE DISK C", "IDE0003", 39102336)));
    m.add_node("/dev/sda", sim::AtaDisk::make(ata("SATA DISK", "SATA0001", 976773168, true)));
    sim::ScsiSpec scsi;
    scsi.vendor = "SEAGATE";
    scsi.product = "ST336607LW";
    scsi.revision = "0007";
    scsi.serial = "3JA0XYZ1";
    scsi.blocks = 2097152;
    m.add_node("/dev/sdb", sim::ScsiDisk::make(scsi));

    sim::TwareSpec twa;
    twa.family = sim::TwareFamily::Twa;
    twa.units[0] = ata("UNIT ZERO", "TWA0000", 1953525168);
    twa.units[5] = ata("UNIT FIVE", "TWA0005", 1953525168);
    auto ctl = sim::TwareController::make(twa);
    ctl->attach(m, 0);
    m.add_node("/dev/sdc", ctl->scsi_node());

    sim::TwareSpec twe;
    twe.family = sim::TwareFamily::Twe;
    twe.units[2] = ata("TWE UNIT", "TWE0002", 488397168);
    sim::TwareController::make(twe)->attach(m, 0);
}

// The inventory lines of the mixed machine, in discovery order.
std::vector<std::string> mixed_inventory() {
    const std::string line = "thing:N(Thing_print):block=";
    return {
        line + "/dev/hda smart=/dev/hda -d ata: vend=(none) model=IDE DISK A serial=IDE0001 (fw=FW1) 74.5 Gb "
              "do_verify=1 do_smart=1",
        line + "/dev/hdc smart=/dev/hdc -d ata: vend=(none) model=IDE DISK C serial=IDE0003 (fw=FW3) 18.6 Gb "
              "do_verify=1 do_smart=1",
        line + "/dev/sda smart=/dev/sda -d ata: vend=(none) model=SATA DISK serial=SATA0001 (fw=FW1) 465.8 Gb "
              "do_verify=1 do_smart=1",
        line + "/dev/sdb smart=/dev/sdb: vend=SEAGATE  model=" + pad("ST336607LW", 16) +
            " serial=3JA0XYZ1 (fw=0007) 1.0 Gb do_verify=1 do_smart=0",
        // The controller's logical unit: listed, but neither monitored nor verified.
        line + "/dev/sdc smart=/dev/sdc: vend=" + pad("3ware", 8) + " model=" + pad("9550SX-8LP DISK", 16) +
            " serial= (fw=FE9X) 1.0 Gb do_verify=0 do_smart=0",
        line + "(none) smart=/dev/sdc -d 3ware,0: vend=(none) model=UNIT ZERO serial=TWA0000 (fw=FW0) 931.5 Gb "
              "do_verify=0 do_smart=0",
        line + "(none) smart=/dev/sdc -d 3ware,5: vend=(none) model=UNIT FIVE serial=TWA0005 (fw=FW5) 931.5 Gb "
              "do_verify=0 do_smart=0",
        line + "(none) smart=/dev/twe0 -d 3ware,2: vend=(none) model=TWE UNIT serial=TWE0002 (fw=FW2) 232.9 Gb "
              "do_verify=0 do_smart=1",
        line + "(none) smart=/dev/twa0 -d 3ware,0: vend=(none) model=UNIT ZERO serial=TWA0000 (fw=FW0) 931.5 Gb "
              "do_verify=0 do_smart=1",
        line + "(none) smart=/dev/twa0 -d 3ware,5: vend=(none) model=UNIT FIVE serial=TWA0005 (fw=FW5) 931.5 Gb "
              "do_verify=0 do_smart=1",
    };
}

// The configuration text of the mixed machine: the disks smartd can address.
std::string mixed_config(const std::string& prefix, const std::string& address) {
    std::string text = "# " + prefix + "/etc/smartd.conf\n";
    for (const char* dev : {"/dev/hda -d ata", "/dev/hdc -d ata", "/dev/sda -d ata", "/dev/twe0 -d 3ware,2",
                            "/dev/twa0 -d 3ware,0", "/dev/twa0 -d 3ware,5"})
        text += std::string(dev) + " -a -m " + address + " -M daily\n";
    return text;
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

std::vector<std::string> log_lines(const sim::SimMachine& m) {
    std::vector<std::string> out;
    for (const auto& r : m.syslog_lines) {
        std::string t = strip_line_numbers(r.text);
        t.pop_back();
        out.push_back(t);
    }
    return out;
}

// The process events a person could see: forks, execs, sleeps, session changes.
std::vector<std::string> process_events(const sim::SimMachine& m) {
    std::vector<std::string> out;
    for (const auto& e : m.events)
        if (e.rfind("syslog ", 0) != 0 && e.rfind("openlog ", 0) != 0)
            out.push_back(e);
    return out;
}

// A fork that returns the child's side at its n-th call (counting from 0), the parent's otherwise.
std::function<pid_t()> child_at(int n) {
    return [n, calls = 0]() mutable { return calls++ == n ? pid_t{0} : pid_t{200 + calls}; };
}

struct Run : testing::Test {
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/run_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        sim::reset_daemon_globals();
        fs::remove_all(dir);
    }
    std::vector<std::string> normal_args() const { return {"-p", dir.string(), "someone@example.org"}; }
};

TEST_F(Run, ListModeOnAMixedMachine) {
    sim::SimMachine m;
    mixed_machine(m);
    RunResult r = sim::run_skavreld(m, {"-l", "-p", dir.string()});
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    const std::string p = dir.string();
    std::vector<std::string> want = {"skavrel:N(main):skavreld skavrel Version 1.0.12 starts up with prefix " + p};
    for (const auto& l : mixed_inventory())
        want.push_back(l);
    std::string expected = join(want) + mixed_config(p, "root") +
                           join({
                               "verify:N(do_verify):would verify /dev/hda at 7.6 Mb per minute",
                               "verify:N(do_verify):would verify /dev/hdc at 1.9 Mb per minute",
                               "verify:N(do_verify):would verify /dev/sda at 47.3 Mb per minute",
                               "verify:N(do_verify):would verify /dev/sdb at 104.0 Kb per minute",
                               "skavrel:N(main):would run " + p + "/bin/smartd -c " + p + "/etc/smartd.conf",
                               "skavrel:N(main):would run " + p + "/bin/quelmon 0 root",
                               "skavrel:N(main):would run " + p + "/bin/quelmon 1 root",
                           });
    EXPECT_EQ(strip_line_numbers(r.out), expected);

    // Probing only: nothing forked, written or slept; the controller nodes are made.
    for (const auto& e : process_events(m))
        EXPECT_TRUE(e.rfind("sleep", 0) != 0 && e != "fork" && e.rfind("daemon", 0) != 0) << e;
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_EQ(m.mknods.size(), 8u);
    EXPECT_EQ(m.open_descriptors(), 0);
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing written";
}

TEST_F(Run, NormalModeWritesTheConfigurationAndStartsEverything) {
    sim::SimMachine m;
    mixed_machine(m);
    RunResult r = sim::run_skavreld(m, normal_args());
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(read_file(dir / "etc/smartd.conf"), mixed_config(dir.string(), "someone@example.org"));

    std::vector<std::string> want = {"skavrel:N(main):skavreld skavrel Version 1.0.12 starts up with prefix " +
                                     dir.string()};
    for (const auto& l : mixed_inventory())
        want.push_back(l);
    want.push_back("metrics:N(publish):no metrics directory " + dir.string() +
                   "/var/lib/prometheus/node-exporter: no metrics written");
    EXPECT_EQ(log_lines(m), want);

    // Detached, retitled and SIGCHLD ignored before the scan; then one verifier
    // per verifiable disk and without a pause (each waits its turn to read),
    // then smartd and one quelmon per controller.
    EXPECT_EQ(process_events(m), (std::vector<std::string>{"flock /run/skavreld.lock ex", "daemon 0 0", "signal 17 ign", "fork", "fork",
                                                           "fork", "fork", "fork", "fork", "fork"}));
    EXPECT_EQ(m.open_descriptors(), 0);
}

// Each fork, followed into its child: the verifiers in list order, then the monitors.
TEST_F(Run, EachChildRunsWhatItShould) {
    const std::string conf = dir.string() + "/etc/smartd.conf";
    const std::string verifying[] = {"/dev/hda at 7.6 Mb", "/dev/hdc at 1.9 Mb", "/dev/sda at 47.3 Mb",
                                     "/dev/sdb at 104.0 Kb"};
    const std::string nodes[] = {"/dev/hda", "/dev/hdc", "/dev/sda", "/dev/sdb"};
    const std::uint64_t bytes[] = {156301488ULL * 512, 39102336ULL * 512, 976773168ULL * 512, 2097152ULL * 512};
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        sim::SimMachine m;
        mixed_machine(m);
        // In the child the disk is read as a block device; the end of its
        // first minute, after its first slice, ends the run.
        auto reads = std::make_shared<sim::BlockDevice>(m, bytes[k]);
        const std::int64_t started = m.now_ns;
        std::int64_t forked = -1;
        m.on_fork = [&m, &nodes, k, reads, &forked, parent = child_at(k)]() mutable {
            pid_t pid = parent();
            if (pid == 0) {
                forked = m.now_ns;
                m.add_node(nodes[k], reads);
                m.run_until_ns = m.now_ns + 59'000'000'000;
            }
            return pid;
        };
        RunResult r = sim::run_skavreld(m, normal_args());
        EXPECT_EQ(r.how, Ended::SleepLimit);
        EXPECT_EQ(log_lines(m).back(), "verify:N(do_verify):starting verify of " + verifying[k] + " per minute");
        std::vector<std::string> ev = process_events(m);
        std::vector<std::string> tail(ev.end() - 9, ev.end());
        // The verifier leaves the daemon's count of its children's ends, and
        // its own SIGTERM handler saves its place on a stop.
        EXPECT_EQ(tail, (std::vector<std::string>{"fork", "setsid", "signal 17 dfl", "chdir /", "dup2 0", "dup2 1",
                                                  "dup2 2", "ioprio idle", "signal 15 other"}));
        ASSERT_FALSE(reads->reads.empty());
        EXPECT_EQ(reads->reads.front().offset, 0u);
        EXPECT_TRUE(reads->reads.front().direct);
        // Forked at the start; the first reads ten seconds apart, in list order.
        EXPECT_EQ(forked, started);
        EXPECT_EQ(reads->reads.front().at_ns - started, k * 10'000'000'000LL);
        EXPECT_TRUE(m.execs.empty());
    }

    struct Exec {
        std::string path;
        std::vector<std::string> argv;
    } execs[] = {
        {dir.string() + "/bin/smartd", {"smartd", "-c", conf}},
        {dir.string() + "/bin/quelmon", {"quelmon", "0", "someone@example.org"}},
        {dir.string() + "/bin/quelmon", {"quelmon", "1", "someone@example.org"}},
    };
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(execs[k].argv[0] + " " + execs[k].argv[1]);
        sim::SimMachine m;
        mixed_machine(m);
        m.on_fork = child_at(4 + k);
        const std::int64_t started = m.now_ns;
        RunResult r = sim::run_skavreld(m, normal_args());
        EXPECT_EQ(r.how, Ended::Exec);
        ASSERT_EQ(m.execs.size(), 1u);
        EXPECT_EQ(m.execs[0].path, execs[k].path);
        EXPECT_EQ(m.execs[0].argv, execs[k].argv);
        EXPECT_TRUE(m.sleeps.empty()) << "started without waiting for the verifiers";
        EXPECT_EQ(m.now_ns, started);
        EXPECT_EQ(read_file(conf), mixed_config(dir.string(), "someone@example.org")) << "written before";
    }
}

TEST_F(Run, ForegroundStaysAsleepAfterStartingEverything) {
    sim::SimMachine m;
    mixed_machine(m);
    m.sleep_limit = 6;
    std::vector<std::string> args = normal_args();
    args.insert(args.begin(), "-f");
    RunResult r = sim::run_skavreld(m, args);
    EXPECT_EQ(r.how, Ended::SleepLimit);
    EXPECT_EQ(m.sleeps, (std::vector<unsigned>(7, 3600)));
    std::vector<std::string> ev = process_events(m);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "fork"), 7);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "daemon 0 0"), 0);
    EXPECT_EQ(read_file(dir / "etc/smartd.conf"), mixed_config(dir.string(), "someone@example.org"));
}

TEST_F(Run, UnitsBehindAScsiNameWithoutTheirControllerStopTheDaemon) {
    auto lone = [] {
        sim::TwareSpec desc;
        desc.units[1] = ata("UNIT ONE", "TWA0001", 1953525168);
        return sim::TwareController::make(desc)->scsi_node();  // its /dev/twa node never answers
    };
    {
        sim::SimMachine m;
        m.add_node("/dev/hda", sim::AtaDisk::make(ata("IDE DISK A", "IDE0001", 156301488)));
        m.add_node("/dev/sda", lone());
        RunResult r = sim::run_skavreld(m, {"-l", "-p", dir.string()});
        EXPECT_EQ(r.how, Ended::Abort);
        std::string out = strip_line_numbers(r.out);
        const std::string fatal = "scan:N(scan):Found units on 3ware controller but no 3ware controller\n";
        ASSERT_GE(out.size(), fatal.size());
        EXPECT_EQ(out.substr(out.size() - fatal.size()), fatal);
        EXPECT_EQ(out.find("Thing_print"), std::string::npos) << "nothing listed";
    }
    {
        sim::SimMachine m;
        m.add_node("/dev/sda", lone());
        RunResult r = sim::run_skavreld(m, normal_args());
        EXPECT_EQ(r.how, Ended::Abort);
        ASSERT_FALSE(m.syslog_lines.empty());
        EXPECT_EQ(log_lines(m).back(), "scan:N(scan):Found units on 3ware controller but no 3ware controller");
        EXPECT_EQ(m.syslog_lines.back().priority, 0);
        std::vector<std::string> ev = process_events(m);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "fork"), 0);
        EXPECT_FALSE(fs::exists(dir / "etc/smartd.conf"));
    }
}

TEST_F(Run, MachineWithoutDisksStillStartsSmartd) {
    sim::SimMachine m;
    m.on_fork = child_at(0);
    RunResult r = sim::run_skavreld(m, normal_args());
    EXPECT_EQ(r.how, Ended::Exec);
    EXPECT_EQ(read_file(dir / "etc/smartd.conf"), "# " + dir.string() + "/etc/smartd.conf\n");
    EXPECT_TRUE(m.sleeps.empty()) << "no verifier, so no pause";
    ASSERT_EQ(m.execs.size(), 1u);
    EXPECT_EQ(m.execs[0].argv[0], "smartd");
    EXPECT_EQ(log_lines(m),
              (std::vector<std::string>{
                  "skavrel:N(main):skavreld skavrel Version 1.0.12 starts up with prefix " + dir.string(),
                  "util:N(lookup_major):no sign of twe in /proc/devices guessing major of 254",
                  "util:N(lookup_major):no sign of twa in /proc/devices guessing major of 254",
                  "metrics:N(publish):no metrics directory " + dir.string() +
                      "/var/lib/prometheus/node-exporter: no metrics written",
              }));
}

// A program that cannot be started: its child logs the failure and ends; the
// daemon itself goes on to the next program and returns as usual.
TEST_F(Run, FailedExecEndsOnlyTheChild) {
    const std::string smartd = dir.string() + "/bin/smartd";
    const std::string quelmon = dir.string() + "/bin/quelmon";
    struct Case {
        int fork;  // which fork to follow: 4 smartd, 5 and 6 the quelmons
        std::string path;
    } cases[] = {{4, smartd}, {5, quelmon}, {6, quelmon}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fork);
        sim::SimMachine m;
        mixed_machine(m);
        m.exec_errno[c.path] = ENOENT;
        m.on_fork = child_at(c.fork);
        RunResult r = sim::run_skavreld(m, normal_args());
        EXPECT_EQ(r.how, Ended::Abort);
        EXPECT_EQ(log_lines(m).back(), "skavrel:N(main):execl " + c.path + " failed");
        EXPECT_EQ(m.syslog_lines.back().priority, 0);
        std::vector<std::string> ev = process_events(m);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "fork"), c.fork + 1) << "the child starts nothing more";
        EXPECT_EQ(ev.back(), "abort");
        EXPECT_EQ(ev.at(ev.size() - 2).rfind("exec " + c.path + " ", 0), 0u) << ev.at(ev.size() - 2);
    }

    // The parent side of the same machine: every program is forked for.
    sim::SimMachine m;
    mixed_machine(m);
    m.exec_errno[smartd] = ENOENT;
    m.exec_errno[quelmon] = ENOENT;
    RunResult r = sim::run_skavreld(m, normal_args());
    EXPECT_TRUE(r.returned);
    std::vector<std::string> ev = process_events(m);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "fork"), 7);
}

// A fork that fails for smartd or a quelmon ends the daemon with a fatal line.
TEST_F(Run, FailedForkForAProgramIsFatal) {
    for (int failing : {4, 5, 6}) {
        SCOPED_TRACE(failing);
        sim::SimMachine m;
        mixed_machine(m);
        m.on_fork = [failing, calls = 0]() mutable { return calls++ == failing ? pid_t{-1} : pid_t{300 + calls}; };
        RunResult r = sim::run_skavreld(m, normal_args());
        EXPECT_EQ(r.how, Ended::Abort);
        EXPECT_EQ(log_lines(m).back(), "skavrel:N(main):fork");
        EXPECT_EQ(m.syslog_lines.back().priority, 0);
        std::vector<std::string> ev = process_events(m);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "fork"), failing + 1) << "nothing is forked after it";
        EXPECT_TRUE(m.execs.empty());
    }
}

// The verifier puts its standard streams on /dev/null opened for reading and
// writing, and opens its disk through the machine for reading only.
TEST_F(Run, VerifierOpensNullReadWriteAndItsDiskReadOnly) {
    sim::SimMachine m;
    mixed_machine(m);
    auto disk = std::make_shared<sim::BlockDevice>(m, 156301488ULL * 512);
    m.on_fork = [&m, disk, parent = child_at(0)]() mutable {
        pid_t pid = parent();
        if (pid == 0) {
            m.add_node("/dev/hda", disk);
            m.run_until_ns = m.now_ns + 59'000'000'000;
        }
        return pid;
    };
    RunResult r = sim::run_skavreld(m, normal_args());
    ASSERT_EQ(r.how, Ended::SleepLimit);
    // The last: the daemon fills closed standard descriptors with it too.
    auto last_null = std::find_if(m.opens.rbegin(), m.opens.rend(), [](const auto& o) { return o.first == "/dev/null"; });
    ASSERT_NE(last_null, m.opens.rend());
    auto null_open = std::prev(last_null.base());
    EXPECT_EQ(null_open->second, O_RDWR);
    // Whatever other flags it takes, every open of the disk reads only.
    int disk_opens = 0;
    for (auto it = null_open + 1; it != m.opens.end(); ++it) {
        if (it->first != "/dev/hda")
            continue;
        disk_opens++;
        EXPECT_EQ(it->second & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(it->second & (O_CREAT | O_TRUNC), 0);
    }
    EXPECT_GT(disk_opens, 0) << "the disk is opened through the machine";
    EXPECT_FALSE(disk->reads.empty());
}

// Two paths to one SCSI logical unit (its NAA designator the same on both)
// and two IDE disks that repeat model, serial number and capacity.
void machine_with_twins(sim::SimMachine& m) {
    m.add_node("/dev/hda", sim::AtaDisk::make(ata("IDE DISK", "IDE0001", 156301488)));
    m.add_node("/dev/hdc", sim::AtaDisk::make(ata("IDE DISK", "IDE0001", 156301488)));
    sim::ScsiSpec lun;
    lun.designators = {{3, {0x50, 0x00, 0xc5, 0x00, 0xa1, 0xb2, 0xc3, 0xd4}}};
    m.add_node("/dev/sda", sim::ScsiDisk::make(lun));
    m.add_node("/dev/sdb", sim::ScsiDisk::make(lun));
}

const std::vector<std::string> kTwinLines = {
    "twins:N(twins):/dev/hda keeps no verify state: /dev/hdc has the same model, serial number and capacity, "
    "and nothing shows them to be one unit",
    "twins:N(twins):/dev/hdc keeps no verify state: /dev/hda has the same model, serial number and capacity, "
    "and nothing shows them to be one unit",
    "twins:N(twins):verifying /dev/sda once for its logical unit, also reached as /dev/sdb (the same model, "
    "serial number, capacity and unit id): not verified there",
};

TEST_F(Run, OneVerifierPerLogicalUnitAndNoSharedState) {
    sim::SimMachine m;
    machine_with_twins(m);
    RunResult l = sim::run_skavreld(m, {"-l", "-p", dir.string()});
    ASSERT_TRUE(l.returned);
    std::vector<std::string> lines;
    const std::string out = strip_line_numbers(l.out);
    for (std::string_view rest = out; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    // After the inventory lines, which show the other path not verified.
    const auto sdb = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& s) { return s.find("block=/dev/sdb ") != std::string::npos; });
    ASSERT_NE(sdb, lines.end());
    EXPECT_NE(sdb->find(" do_verify=0 "), std::string::npos) << *sdb;
    EXPECT_EQ(std::vector<std::string>(sdb + 1, sdb + 1 + kTwinLines.size()), kTwinLines);
    std::vector<std::string> verifying;
    for (const auto& s : lines)
        if (s.find("would verify ") != std::string::npos)
            verifying.push_back(s.substr(s.find("/dev/"), 8));
    EXPECT_EQ(verifying, (std::vector<std::string>{"/dev/hda", "/dev/hdc", "/dev/sda"}));

    sim::reset_daemon_globals();
    sim::SimMachine n;
    machine_with_twins(n);
    RunResult r = sim::run_skavreld(n, normal_args());
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(std::count(n.events.begin(), n.events.end(), "fork"), 4) << "three verifiers and smartd";
    std::uint64_t written = 0;
    std::vector<InventoryDisk> disks;
    ASSERT_TRUE(parse_inventory(read_file(dir / "var/lib/skavreld/inventory"), written, disks));
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].state, "") << "look-alikes keep no state";
    EXPECT_EQ(disks[1].state, "");
    EXPECT_EQ(disks[1].do_verify, 1);
    EXPECT_NE(disks[2].state, "");
    EXPECT_EQ(disks[2].do_verify, 1);
    EXPECT_EQ(disks[3].do_verify, 0) << "the other path shows as not verified";
    EXPECT_EQ(disks[3].state, "");
}

}  // namespace
