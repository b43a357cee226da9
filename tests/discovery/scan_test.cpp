/*
 * Runs the disk scan on simulated machines and checks what it lists, which commands it sends, what
 * it logs and when it ends the process. A test puts nodes, controllers and /proc/devices on a
 * SimMachine, an Installed guard puts that machine in effect, and scan() leaves its results in the
 * globals thing_list and tw_count. Those globals outlive a scan, so the fixture resets them around
 * each test, and tables that scan a new machine per case reset them between cases. Controllers and
 * disks record the commands they receive, which lets a test check the probing as well as its
 * result.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "discovery/scan.h"
#include "disk/thing.h"
#include "sim/devices.h"
#include "sim/listing.h"
#include "sim/run_harness.h"
#include "sim/sim_machine.h"
#include "sim/text.h"
#include "util/log.h"
#include "util/util.h"

namespace {

// Request number looked for in the machine's ioctl log. It serves for a node that refuses
// everything and so has no list of SCSI commands to inspect.
constexpr unsigned long kScsiIoctlSendCommand = 1;
constexpr std::uint8_t kTwarePassThrough = 0x80;

using sim::Listed;
using sim::listed;

// System-log lines without their line numbers and newlines.
std::vector<std::string> log_lines(const sim::SimMachine& m) {
    std::vector<std::string> out;
    for (const auto& r : m.syslog_lines) {
        std::string t = sim::strip_line_numbers(r.text);
        // The check for an empty string comes first because back() on one is undefined. One
        // newline at most is removed, so a message ending in two would still show up in a
        // comparison.
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        out.push_back(t);
    }
    return out;
}

// libata is set for disks placed at sd names and left off for those at hd names and for units
// behind a controller.
sim::AtaSpec ata(const std::string& model, bool libata = false) {
    sim::AtaSpec a;
    a.model = model;
    a.libata = libata;
    return a;
}

sim::ScsiSpec scsi(const std::string& product) {
    sim::ScsiSpec s;
    s.product = product;
    return s;
}

// Log expectations read the machine's syslog_lines, so logging is directed there. This is set
// after the reset, so that it holds whatever the reset does.
struct Scan : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    void SetUp() override {
        sim::reset_daemon_globals();
        use_syslog = 1;
    }
    void TearDown() override { sim::reset_daemon_globals(); }

    // Runs scan; true when it returned, false when it ended the process.
    bool run_scan(sim::Ended* end = nullptr) {
        // The simulated machine throws Ended where a real process would stop. The exception is
        // copied out when the caller passes a place for it, so that a test can tell how the
        // process ended.
        try {
            scan();
            return true;
        } catch (const sim::Ended& e) {
            if (end)
                *end = e;
            return false;
        }
    }

    // Matches by prefix, so "twe" collects the nodes of that family for every index, in the order
    // they were made.
    std::vector<sim::SimMachine::MknodRecord> mknods_of(const std::string& family) const {
        std::vector<sim::SimMachine::MknodRecord> out;
        for (const auto& r : m.mknods)
            if (r.path.rfind("/dev/" + family, 0) == 0)
                out.push_back(r);
        return out;
    }
};

// Model and serial carry the port number, so a line with UNIT5 proves that the answer came from
// port 5. An empty list gives a controller that answers but has no disks.
std::shared_ptr<sim::TwareController> controller(sim::TwareFamily family, std::vector<int> ports) {
    sim::TwareSpec desc;
    desc.family = family;
    for (int p : ports) {
        desc.units[p] = ata("UNIT" + std::to_string(p));
        desc.units[p].serial = "U" + std::to_string(p);
    }
    return sim::TwareController::make(desc);
}

// ---------------------------------------------------------------- lookup_major

TEST_F(Scan, LookupMajorReadsProcDevicesOrGuesses) {
    using enum MajorSource;
    // No value in proc means that the machine has no /proc/devices at all, which is reported
    // differently from a file that lacks the name. Inside this test Listed is the MajorSource
    // enumerator, which hides the listing type of the same name.
    struct Case {
        std::optional<std::string> proc;
        const char* name;
        int want;
        MajorSource source;
        std::vector<std::string> lines;
    } cases[] = {
        {"Character devices:\n  1 mem\n253 twa\n254 pcmcia\n\nBlock devices:\n  8 sd\n", "twa", 253, Listed, {}},
        {"Character devices:\n  1 mem\n253 twa\n", "twe", 254, NotListed,
         {"util:N(lookup_major):no sign of twe in /proc/devices guessing major of 254"}},
        {std::nullopt, "twe", 254, NoProcDevices,
         {"util:N(lookup_major):no /proc/devices guessing major of 254 for twe"}},
        // A listed number that is not one counts as not listed.
        {"Character devices:\nxx twa\n", "twa", 254, NotListed,
         {"util:N(lookup_major):no sign of twa in /proc/devices guessing major of 254"}},
        // The first line naming the device wins; a longer name is another device.
        {"Character devices:\n251 twa_ctl\n252 twa\n\nBlock devices:\n253 twa\n", "twa", 252, Listed, {}},
    };
    // The fixture's machine is reused for all cases, so its log has to be cleared before each call
    // for the lines to be compared exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proc.value_or("(none)"));
        m.syslog_lines.clear();
        m.proc_devices = c.proc;
        EXPECT_EQ(lookup_major(c.name, 254), c.want);
        EXPECT_EQ(log_lines(m), c.lines);
        // Priority 3 is LOG_ERR. A major that was found logs nothing, so the loop has no work in
        // those cases.
        for (const auto& r : m.syslog_lines)
            EXPECT_EQ(r.priority, 3);

        // find_major must agree with lookup_major on number and messages; it adds where the number
        // came from, which the number alone cannot tell when a driver really has major 254.
        m.syslog_lines.clear();
        MajorLookup found = find_major(c.name, 254);
        EXPECT_EQ(found.major, c.want);
        EXPECT_EQ(found.source, c.source);
        EXPECT_EQ(log_lines(m), c.lines);
    }
}

// ---------------------------------------------------------------- controller nodes

TEST_F(Scan, ControllerNodesAreMadeWithTheListedMajors) {
    // twa is listed and twe is not, so one scan covers both a major that was read and one that was
    // guessed.
    m.proc_devices = "Character devices:\n  1 mem\n253 twa\n\nBlock devices:\n  8 sd\n";
    ASSERT_TRUE(run_scan());

    auto twe = mknods_of("twe");
    auto twa = mknods_of("twa");
    ASSERT_EQ(twe.size(), 4u);
    ASSERT_EQ(twa.size(), 4u);
    // Four of each family and eight in total: no other node is made.
    ASSERT_EQ(m.mknods.size(), 8u);
    for (unsigned n = 0; n < 4; n++) {
        // The log holds twe0 to twe3 at positions 0 to 3 and twa0 to twa3 at 4 to 7, so with n = 2
        // the second check reads entry 6, /dev/twa2.
        EXPECT_EQ(m.mknods[n].path, "/dev/twe" + std::to_string(n)) << "twe first";
        EXPECT_EQ(m.mknods[4 + n].path, "/dev/twa" + std::to_string(n));
        EXPECT_EQ(twe[n].mode, static_cast<mode_t>(S_IFCHR | 0600));
        EXPECT_EQ(twa[n].mode, static_cast<mode_t>(S_IFCHR | 0600));
        // The minor is the number in the name, and the major is the guess for twe and the listed
        // 253 for twa.
        EXPECT_EQ(twe[n].dev, makedev(254, n));
        EXPECT_EQ(twa[n].dev, makedev(253, n));
    }
    EXPECT_EQ(log_lines(m),
              std::vector<std::string>{"util:N(lookup_major):no sign of twe in /proc/devices guessing major of 254"});
    // Making nodes is not finding controllers: with nothing behind them, none counts.
    EXPECT_EQ(tw_count, 0);
    EXPECT_EQ(thing_list, nullptr);
}

// Major 254, the guess, belongs to whatever driver got it: with /proc/devices
// read and no 3ware driver in it, that driver must get no pass-through. With
// no /proc/devices at all the guess is all there is, and it is probed.
TEST_F(Scan, GuessedMajorIsProbedOnlyWithoutProcDevices) {
    struct Case {
        std::optional<std::string> proc;
        std::vector<std::string> lines;
        bool probed;
    } cases[] = {
        {sim::SimMachine().proc_devices,
         {"util:N(lookup_major):no sign of twe in /proc/devices guessing major of 254",
          "util:N(lookup_major):no sign of twa in /proc/devices guessing major of 254"},
         false},
        {std::nullopt,
         {"util:N(lookup_major):no /proc/devices guessing major of 254 for twe",
          "util:N(lookup_major):no /proc/devices guessing major of 254 for twa"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proc.value_or("(none)"));
        sim::SimMachine fresh;
        sim::Installed g(fresh);
        sim::reset_daemon_globals();
        fresh.proc_devices = c.proc;
        // Another driver's device at major 254, minors 0 to 3. Nodes the scan makes with the
        // guessed major lead to it, and its call counter shows whether it was disturbed.
        auto other = std::make_shared<sim::RefusingNode>(ENOTTY);
        for (unsigned n = 0; n < 4; n++)
            fresh.add_chardev(makedev(254, n), other);
        // A node that a real 3ware driver answers at, made earlier by hand.
        auto twa = controller(sim::TwareFamily::Twa, {1});
        fresh.add_node("/dev/twa3", twa->char_node());

        ASSERT_NO_THROW(scan());
        // All eight are recorded although /dev/twa3 exists already, so the scan tries to make each
        // node without checking first.
        ASSERT_EQ(fresh.mknods.size(), 8u);
        for (const auto& r : fresh.mknods)
            EXPECT_EQ(major(r.dev), 254u) << r.path;

        std::vector<std::string> lines = log_lines(fresh);
        // Only the two lookups are compared here, since refusals may follow them in the log. min
        // keeps the range valid if fewer than two lines were logged.
        std::vector<std::string> lookups(lines.begin(), lines.begin() + std::min<std::size_t>(lines.size(), 2));
        EXPECT_EQ(lookups, c.lines);
        if (c.probed) {
            // As before: the other driver refuses 0x1F and 0x108, and the 9000
            // path logs each refusal, twelve ports of three twa nodes.
            EXPECT_GT(other->calls, 0);
            EXPECT_EQ(lines.size(), 2u + 36u);
            // /dev/twa3 was there before the scan and leads to the real controller, so its unit is
            // found among the refusals from the other nodes.
            EXPECT_EQ(listed(), (std::vector<Listed>{{"(none)", "/dev/twa3 -d 3ware,1", "UNIT1", 1, 0}}));
            EXPECT_EQ(tw_count, 1);
        } else {
            // With the driver absent from a readable /proc/devices, none of its nodes is even
            // opened. That includes /dev/twa3, whose controller would have answered.
            EXPECT_EQ(other->calls, 0);
            EXPECT_TRUE(twa->commands.empty());
            EXPECT_EQ(lines, c.lines);
            for (const auto& [path, flags] : fresh.opens)
                EXPECT_EQ(path.rfind("/dev/tw", 0), std::string::npos) << path << " opened";
            EXPECT_EQ(thing_list, nullptr);
            EXPECT_EQ(tw_count, 0);
        }
        sim::reset_daemon_globals();
    }
}

TEST_F(Scan, ExistingNodeIsLeftAloneAndProbed) {
    // A node made earlier by someone else, with numbers the driver would not give it.
    auto twa = controller(sim::TwareFamily::Twa, {3});
    auto node = twa->char_node();
    sim::char_major(m, "twa", 253);
    m.add_node("/dev/twa2", node);
    ASSERT_TRUE(run_scan());
    // The same object is still at the path, so the scan neither replaced nor removed the node.
    EXPECT_EQ(m.node_at("/dev/twa2"), node);
    EXPECT_EQ(listed(), (std::vector<Listed>{{"(none)", "/dev/twa2 -d 3ware,3", "UNIT3", 1, 0}}));
    EXPECT_EQ(tw_count, 1);
}

TEST_F(Scan, UnitsOnPortsZeroToElevenOnly) {
    // Ports 12 and 15 hold disks too, but lie beyond the walk, so neither may be listed or asked.
    auto twa = controller(sim::TwareFamily::Twa, {0, 5, 11, 12, 15});
    twa->attach(m, 0);
    ASSERT_TRUE(run_scan());

    EXPECT_EQ(listed(), (std::vector<Listed>{{"(none)", "/dev/twa0 -d 3ware,0", "UNIT0", 1, 0},
                                             {"(none)", "/dev/twa0 -d 3ware,5", "UNIT5", 1, 0},
                                             {"(none)", "/dev/twa0 -d 3ware,11", "UNIT11", 1, 0}}));
    // One command per port, empty ports included, in rising order.
    std::vector<int> ports;
    for (const auto& c : twa->commands)
        ports.push_back(c.port());
    EXPECT_EQ(ports, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(tw_count, 1);
    EXPECT_EQ(m.open_descriptors(), 0) << "every port's device is closed again";
    EXPECT_EQ(log_lines(m),
              std::vector<std::string>{"util:N(lookup_major):no sign of twe in /proc/devices guessing major of 254"})
        << "empty ports are passed over without a message";
    // A unit has no block device of its own and no vendor. Both are null pointers here, which the
    // listing prints as "(none)" for the block device, so code that uses them must allow for null.
    Thing* unit = thing_first();
    EXPECT_EQ(unit->vendor, nullptr);
    EXPECT_EQ(unit->block_dev, nullptr);
    EXPECT_EQ(unit->capacity, sim::AtaSpec{}.sectors * 512);
}

TEST_F(Scan, ControllersAreCountedPerNodeWithUnits) {
    // Each controller gets exactly one unit, on port 0, so the number of listed units must equal
    // the number of controllers.
    struct Case {
        std::vector<std::pair<sim::TwareFamily, int>> at;  // family and index of each controller
        int count;
    } cases[] = {
        {{}, 0},
        {{{sim::TwareFamily::Twe, 1}, {sim::TwareFamily::Twa, 0}}, 2},
        {{{sim::TwareFamily::Twe, 0}, {sim::TwareFamily::Twe, 3}, {sim::TwareFamily::Twa, 2}}, 3},
    };
    for (const auto& c : cases) {
        sim::SimMachine fresh;
        sim::Installed g(fresh);
        sim::reset_daemon_globals();
        for (auto [family, index] : c.at)
            controller(family, {0})->attach(fresh, index);
        try {
            scan();
        } catch (const sim::Ended&) {
            // ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << "scan ended the process";
        }
        EXPECT_EQ(tw_count, c.count);
        // A controller with no disk, or a node with no controller, counts for nothing.
        EXPECT_EQ(listed().size(), static_cast<std::size_t>(c.count));
    }
}

// The node exists and its controller answers, yet only a controller with at least one disk counts.
TEST_F(Scan, ControllerWithoutDisksIsNotCounted) {
    controller(sim::TwareFamily::Twe, {})->attach(m, 0);
    ASSERT_TRUE(run_scan());
    EXPECT_EQ(tw_count, 0);
    EXPECT_EQ(thing_list, nullptr);
}

// A node whose open fails once part way through a walk (descriptors ran out,
// say): the walk stops there, and what was found before stays listed and counts.
class FlakyNode final : public sim::Node {
public:
    FlakyNode(std::shared_ptr<sim::Node> inner, int failing_open) : inner_(std::move(inner)), failing_(failing_open) {}
    int ioctl(unsigned long request, void* arg) override { return inner_->ioctl(request, arg); }
    // Openings are counted from 0 and just one fails: with failing_ = 3 the first three succeed,
    // the fourth gives EMFILE and later ones would succeed again. The counter is mutable because
    // this query is const.
    int open_errno() const override { return opens_++ == failing_ ? EMFILE : 0; }

private:
    std::shared_ptr<sim::Node> inner_;
    int failing_;
    mutable int opens_ = 0;
};

TEST_F(Scan, OpenFailurePartWayEndsTheWalk) {
    auto twe = controller(sim::TwareFamily::Twe, {0, 5});
    sim::char_major(m, "twe", 252);
    // The scan opens the node once per port, so failing opening 3 hits port 3. The unit on port 5
    // would be found if the walk went on after the failure, which is what this test rules out.
    m.add_node("/dev/twe0", std::make_shared<FlakyNode>(twe->char_node(), 3));
    ASSERT_TRUE(run_scan());
    EXPECT_EQ(listed(), (std::vector<Listed>{{"(none)", "/dev/twe0 -d 3ware,0", "UNIT0", 1, 0}}));
    EXPECT_EQ(tw_count, 1);
    EXPECT_EQ(twe->commands.size(), 3u) << "ports 0 to 2 only";
}

// ---------------------------------------------------------------- disk names

TEST_F(Scan, SataDiskAtSdIsAnAtaDiskAndNothingElse) {
    // The sector count gives 976773168 * 512 = 500107862016 bytes, more than 32 bits can hold, so
    // the check below also catches a capacity computed too narrowly.
    sim::AtaSpec desc = ata("SATA DISK", true);
    desc.sectors = 976773168;
    auto sata = sim::AtaDisk::make(desc);
    m.add_node("/dev/sda", sata);
    ASSERT_TRUE(run_scan());
    EXPECT_EQ(listed(), (std::vector<Listed>{{"/dev/sda", "/dev/sda -d ata", "SATA DISK", 1, 1}}));
    EXPECT_TRUE(sata->scsi_commands.empty()) << "neither SCSI-probed nor 3ware-probed";
    EXPECT_EQ(thing_first()->capacity, 976773168ULL * 512);
}

TEST_F(Scan, NonAtaNamesAreProbedForUnitsOnTwelvePorts) {
    auto disk = sim::ScsiDisk::make(scsi("ST336607LW"));
    m.add_node("/dev/sdb", disk);
    // Refuses every request, so neither the ATA nor the SCSI probe can identify it.
    auto refusing = std::make_shared<sim::RefusingNode>();
    m.add_node("/dev/sdd", refusing);
    ASSERT_TRUE(run_scan());

    EXPECT_EQ(listed(), (std::vector<Listed>{{"/dev/sdb", "/dev/sdb", "ST336607LW", 0, 1}}));
    int passthrough = 0;
    for (const auto& c : disk->scsi_commands)
        passthrough += c.opcode() == kTwarePassThrough;
    // One for each port from 0 to 11. The same holds for an ordinary SCSI disk, since the scan
    // cannot know beforehand whether units sit behind it.
    EXPECT_EQ(passthrough, 12);
    EXPECT_EQ(disk->opcodes().back(), kTwarePassThrough) << "after the SCSI probe";

    // Neither probe knows /dev/sdd; it is still asked for units, once per port.
    int sends = 0;
    // The machine logs each ioctl with its path, which is the only trace this node leaves. At
    // least twelve are asked for, not exactly twelve, because the SCSI probe may send commands
    // through the same request.
    for (const auto& [path, request] : m.ioctls)
        sends += path == "/dev/sdd" && request == kScsiIoctlSendCommand;
    EXPECT_GE(sends, 12);
    EXPECT_EQ(m.open_descriptors(), 0);
}

TEST_F(Scan, UnitsBehindAnUnknownSdNameAreStillFound) {
    auto twa = controller(sim::TwareFamily::Twa, {2});
    // Gives the scan a controller to count. Without it, the unit found behind /dev/sdc would make
    // the scan abort.
    twa->attach(m, 0);
    auto lun = twa->scsi_node();
    lun->every[0x12] = sim::Reply::ioctl_error();  // INQUIRY refused: no SCSI disk here
    m.add_node("/dev/sdc", lun);
    ASSERT_TRUE(run_scan());
    // The sd name has no line of its own, but the unit behind it does. The same unit appears again
    // through the controller node, there with SMART set.
    EXPECT_EQ(listed(), (std::vector<Listed>{{"(none)", "/dev/sdc -d 3ware,2", "UNIT2", 0, 0},
                                             {"(none)", "/dev/twa0 -d 3ware,2", "UNIT2", 1, 0}}));
}

// ---------------------------------------------------------------- the consistency check

TEST_F(Scan, UnitsBehindSdWithoutAnyControllerAreFatal) {
    // The units are visible through /dev/sda alone, so the scan finds a unit while tw_count stays
    // 0, which it treats as a contradiction and not as an empty result.
    auto twa = controller(sim::TwareFamily::Twa, {0});
    m.add_node("/dev/sda", twa->scsi_node());  // the controller's own node is never made
    sim::Ended end{};
    ASSERT_FALSE(run_scan(&end));
    EXPECT_EQ(end.how, sim::Ended::Abort);
    ASSERT_FALSE(m.syslog_lines.empty());
    // The message is the last thing logged before the abort, at priority 0, LOG_EMERG.
    EXPECT_EQ(log_lines(m).back(), "scan:N(scan):Found units on 3ware controller but no 3ware controller");
    EXPECT_EQ(m.syslog_lines.back().priority, 0);
}

// The check asks only whether some controller was counted once units turned up behind an sd name.
// Family, index and port need not match: a twa unit behind sda passes with only a twe controller
// present.
TEST_F(Scan, ConsistencyCheckPasses) {
    struct Case {
        const char* what;
        bool unit_behind_sd;
        std::vector<std::pair<sim::TwareFamily, int>> controllers;
    } cases[] = {
        {"units behind sda and behind a controller node", true, {{sim::TwareFamily::Twa, 3}}},
        {"units behind sda and behind another family's node", true, {{sim::TwareFamily::Twe, 0}}},
        {"units behind controller nodes only", false, {{sim::TwareFamily::Twe, 2}}},
        {"no units anywhere", false, {}},
    };
    for (const auto& c : cases) {
        sim::SimMachine fresh;
        sim::Installed g(fresh);
        sim::reset_daemon_globals();
        // Port 1 is used here and port 4 below, so the two sets of units differ and a check that
        // compared ports would fail.
        if (c.unit_behind_sd)
            fresh.add_node("/dev/sda", controller(sim::TwareFamily::Twa, {1})->scsi_node());
        for (auto [family, index] : c.controllers)
            controller(family, {4})->attach(fresh, index);
        bool returned = true;
        try {
            scan();
        } catch (const sim::Ended&) {
            returned = false;
        }
        EXPECT_TRUE(returned) << c.what;
    }
}

// ---------------------------------------------------------------- the inventory

TEST_F(Scan, InventoryFollowsDiscoveryOrder) {
    // Added in mixed order, so the listing has to follow the walk: hd names, sd names, twe nodes,
    // then twa nodes.
    m.add_node("/dev/hdc", sim::AtaDisk::make(ata("IDE C")));
    m.add_node("/dev/hda", sim::AtaDisk::make(ata("IDE A")));
    m.add_node("/dev/hdt", sim::AtaDisk::make(ata("IDE T")));
    m.add_node("/dev/sdz", sim::ScsiDisk::make(scsi("LAST SCSI")));
    m.add_node("/dev/sda", sim::AtaDisk::make(ata("SATA A", true)));
    auto twa = controller(sim::TwareFamily::Twa, {0, 5});
    twa->attach(m, 0);
    // The same controller as /dev/twa0, seen as a SCSI disk. Its two units are therefore listed
    // twice, and the disk line itself has both SMART and verify off.
    m.add_node("/dev/sdb", twa->scsi_node());
    m.add_node("/dev/sdd", sim::ScsiDisk::make(scsi("SCSI D")));
    controller(sim::TwareFamily::Twe, {7})->attach(m, 1);
    // Beyond the names walked.
    m.add_node("/dev/hdu", sim::AtaDisk::make(ata("IDE U")));
    ASSERT_TRUE(run_scan());

    // twe1 comes before twa0 although its index is higher: the family decides first, then the
    // index. Behind a name, units follow in port order, directly after the line for that name.
    EXPECT_EQ(listed(), (std::vector<Listed>{
                            {"/dev/hda", "/dev/hda -d ata", "IDE A", 1, 1},
                            {"/dev/hdc", "/dev/hdc -d ata", "IDE C", 1, 1},
                            {"/dev/hdt", "/dev/hdt -d ata", "IDE T", 1, 1},
                            {"/dev/sda", "/dev/sda -d ata", "SATA A", 1, 1},
                            {"/dev/sdb", "/dev/sdb", "9550SX-8LP DISK", 0, 0},
                            {"(none)", "/dev/sdb -d 3ware,0", "UNIT0", 0, 0},
                            {"(none)", "/dev/sdb -d 3ware,5", "UNIT5", 0, 0},
                            {"/dev/sdd", "/dev/sdd", "SCSI D", 0, 1},
                            {"/dev/sdz", "/dev/sdz", "LAST SCSI", 0, 1},
                            {"(none)", "/dev/twe1 -d 3ware,7", "UNIT7", 1, 0},
                            {"(none)", "/dev/twa0 -d 3ware,0", "UNIT0", 1, 0},
                            {"(none)", "/dev/twa0 -d 3ware,5", "UNIT5", 1, 0},
                        }));
    // twe1 and twa0. The units seen through /dev/sdb add nothing to the count.
    EXPECT_EQ(tw_count, 2);
    EXPECT_EQ(m.open_descriptors(), 0);
}

TEST_F(Scan, MachineWithNoDisks) {
    ASSERT_TRUE(run_scan());
    EXPECT_EQ(thing_list, nullptr);
    EXPECT_EQ(tw_count, 0);
    EXPECT_EQ(m.open_descriptors(), 0);
    // A leftover value is planted to show that the scan sets the counter to zero itself and does
    // not depend on the fixture's reset.
    tw_count = 5;  // a second scan starts counting afresh
    ASSERT_TRUE(run_scan());
    EXPECT_EQ(tw_count, 0);
}

}  // namespace
