// The names the scan walks beyond the first 26 SCSI letters, and the NVMe
// namespaces after the 3ware controllers.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery/scan.h"
#include "disk/thing.h"
#include "sim/devices.h"
#include "sim/listing.h"
#include "sim/nvme.h"
#include "sim/run_harness.h"
#include "sim/sim_machine.h"
#include "sim/text.h"
#include "util/log.h"
#include "util/util.h"

namespace {

constexpr std::uint8_t kTwarePassThrough = 0x80;

using sim::Listed;
using sim::listed;

// Only the product differs from the defaults, so the capacity check further down can compute the
// expected size from a default ScsiSpec.
sim::ScsiSpec scsi(const std::string& product) {
    sim::ScsiSpec s;
    s.product = product;
    return s;
}

// An ATA disk as libata presents it, which is how one comes to sit at an sd name.
sim::AtaSpec sata(const std::string& model) {
    sim::AtaSpec a;
    a.model = model;
    a.libata = true;
    return a;
}

// The serial is derived from the model, so "CTRL0" gets "SN-CTRL0" and no two models share one.
// The map is keyed by namespace id, which lets a test leave gaps in the ids.
std::shared_ptr<sim::NvmeController> nvme(const std::string& model, std::map<std::uint32_t, sim::NvmeNamespaceSpec> ns) {
    return sim::NvmeController::make({.model = model, .serial = "SN-" + model, .namespaces = std::move(ns)});
}

// The scan leaves its results in process-wide globals, so they are reset on both sides of each
// test. The guard is declared after the machine because it is built from it and has to be
// destroyed first.
struct ScanNames : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    void SetUp() override { sim::reset_daemon_globals(); }
    void TearDown() override { sim::reset_daemon_globals(); }
    // FAIL returns from this helper only, so the test body still runs its expectations after a
    // scan that ended the process.
    void run_scan() {
        try {
            scan();
        } catch (const sim::Ended&) {
            FAIL() << "scan ended the process";
        }
    }
    // Paths opened, first opening of each, in order.
    std::vector<std::string> opened(const std::string& prefix) const {
        // One name may be opened several times, for the ATA, SCSI and 3ware probes. Keeping the
        // first opening alone turns the log into the order of the walk. rfind with position 0
        // matches at the start of the path only.
        std::vector<std::string> out;
        for (const auto& [path, flags] : m.opens)
            if (path.rfind(prefix, 0) == 0 && std::find(out.begin(), out.end(), path) == out.end())
                out.push_back(path);
        return out;
    }
};

// Nodes are added out of order, sdba before sdaz, so the order of the listing can come only from
// the walk.
TEST_F(ScanNames, TwoLetterScsiNamesFollowSdzInOrder) {
    m.add_node("/dev/sdz", sim::ScsiDisk::make(scsi("SCSI Z")));
    auto sdaa = sim::AtaDisk::make(sata("SATA AA"));
    m.add_node("/dev/sdaa", sdaa);
    auto sdab = sim::ScsiDisk::make(scsi("SCSI AB"));
    m.add_node("/dev/sdab", sdab);
    m.add_node("/dev/sdba", sim::ScsiDisk::make(scsi("SCSI BA")));
    m.add_node("/dev/sdaz", sim::ScsiDisk::make(scsi("SCSI AZ")));
    m.add_node("/dev/sdzz", sim::AtaDisk::make(sata("SATA ZZ")));
    m.add_node("/dev/sdzzz", sim::ScsiDisk::make(scsi("NOT WALKED")));
    // 3ware units behind a two-letter name, and the controller they belong to.
    sim::TwareSpec desc;
    desc.units[4] = sim::AtaSpec{};
    desc.units[4].model = "UNIT4";
    auto twa = sim::TwareController::make(desc);
    // Attaching the controller is needed for more than its own line: the scan aborts when it finds
    // units behind an sd name but no controller with units.
    twa->attach(m, 0);
    m.add_node("/dev/sdbc", twa->scsi_node());
    run_scan();

    // The last two numbers are the SMART and verify flags. UNIT4 is reached by two paths and
    // listed for both, but only the line through the controller node has SMART set, so the disk is
    // not monitored twice.
    EXPECT_EQ(listed(), (std::vector<Listed>{
                            {"/dev/sdz", "/dev/sdz", "SCSI Z", 0, 1},
                            {"/dev/sdaa", "/dev/sdaa -d ata", "SATA AA", 1, 1},
                            {"/dev/sdab", "/dev/sdab", "SCSI AB", 0, 1},
                            {"/dev/sdaz", "/dev/sdaz", "SCSI AZ", 0, 1},
                            {"/dev/sdba", "/dev/sdba", "SCSI BA", 0, 1},
                            {"/dev/sdbc", "/dev/sdbc", "9550SX-8LP DISK", 0, 0},
                            {"(none)", "/dev/sdbc -d 3ware,4", "UNIT4", 0, 0},
                            {"/dev/sdzz", "/dev/sdzz -d ata", "SATA ZZ", 1, 1},
                            {"(none)", "/dev/twa0 -d 3ware,4", "UNIT4", 1, 0},
                        }));
    EXPECT_EQ(tw_count, 1);
    // An ATA disk is neither SCSI-probed nor 3ware-probed; a SCSI one is both.
    EXPECT_TRUE(sdaa->scsi_commands.empty());
    auto ops = sdab->opcodes();
    // One pass-through command for each of the ports 0 to 11, sent even though this disk has no
    // units behind it.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kTwarePassThrough), 12);
    EXPECT_EQ(ops.front(), 0x12) << "INQUIRY first";

    // Every name from sda to sdzz, in order, each first tried as an ATA disk.
    std::vector<std::string> want;
    // 26 one-letter names and 26 * 26 = 676 two-letter ones make 702. The comparison is exact, so
    // an opening of sdzzz would fail it as well.
    for (char a = 'a'; a <= 'z'; a++)
        want.push_back(std::string("/dev/sd") + a);
    for (char a = 'a'; a <= 'z'; a++)
        for (char b = 'a'; b <= 'z'; b++)
            want.push_back(std::string("/dev/sd") + a + b);
    EXPECT_EQ(opened("/dev/sd"), want);
    EXPECT_EQ(m.open_descriptors(), 0);
}

TEST_F(ScanNames, NvmeNamespacesComeLastWithOneSmartLinePerController) {
    m.add_node("/dev/sda", sim::ScsiDisk::make(scsi("SCSI A")));
    sim::TwareSpec desc{.family = sim::TwareFamily::Twe};
    desc.units[0] = sim::AtaSpec{};
    desc.units[0].model = "UNIT0";
    sim::TwareController::make(desc)->attach(m, 0);
    // Controller 0: namespaces 1 and 2, the second with 4096-byte blocks; a node
    // for an id it lacks (zeros) and one past NN (refused) in between.
    auto c0 = nvme("CTRL0", {{1, {.nsze = 2097152}}, {2, {.nsze = 262144, .flbas = 4}}, {5, {.nsze = 8}}});
    c0->desc.nn = 4;
    c0->attach(m, 0);
    // Added by hand, since the controller's map has no namespace 3 to go with this name.
    m.add_node("/dev/nvme0n3", c0->namespace_node(3));
    // Controller 2: only namespace 3 (ids may be sparse), and the last name walked.
    auto c2 = nvme("CTRL2", {{3, {}}});
    c2->attach(m, 2);
    // The name says 32 but the node answers as namespace 3, so this entry shows that the walk
    // reaches n32 and that the line keeps the name it was found under.
    m.add_node("/dev/nvme2n32", c2->namespace_node(3));
    // Controller 1 refuses every admin command; 31 is the last controller walked.
    sim::NvmeController::make({.namespaces = {{1, {}}, {2, {}}}, .refuse_errno = EACCES})->attach(m, 1);
    nvme("CTRL31", {{1, {.nsze = 4096}}})->attach(m, 31);
    // Beyond the names walked.
    nvme("CTRL32", {{1, {}}})->attach(m, 32);
    m.add_node("/dev/nvme0n33", c0->namespace_node(1));
    run_scan();

    // SMART is set on the first namespace found for a controller, whatever its id: for controller
    // 2 that is n3. Later namespaces of the same controller are only verified.
    EXPECT_EQ(listed(), (std::vector<Listed>{
                            {"/dev/sda", "/dev/sda", "SCSI A", 0, 1},
                            {"(none)", "/dev/twe0 -d 3ware,0", "UNIT0", 1, 0},
                            {"/dev/nvme0n1", "/dev/nvme0 -d nvme", "CTRL0", 1, 1},
                            {"/dev/nvme0n2", "/dev/nvme0 -d nvme", "CTRL0", 0, 1},
                            {"/dev/nvme2n3", "/dev/nvme2 -d nvme", "CTRL2", 1, 1},
                            {"/dev/nvme2n32", "/dev/nvme2 -d nvme", "CTRL2", 0, 1},
                            {"/dev/nvme31n1", "/dev/nvme31 -d nvme", "CTRL31", 1, 1},
                        }));
    // Capacities are in bytes and follow the order of the listing above, so each entry here
    // belongs to the line at the same position there.
    std::vector<std::uint64_t> sizes;
    for (Thing* t = thing_first(); t; t = thing_next(t))
        sizes.push_back(t->capacity);
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{sim::ScsiSpec{}.blocks * 512, sim::AtaSpec{}.sectors * 512,
                                                 1ULL << 30, 1ULL << 30, 2097152ULL * 512, 2097152ULL * 512,
                                                 4096ULL * 512}));
    EXPECT_EQ(tw_count, 1);
    EXPECT_EQ(m.open_descriptors(), 0);
    EXPECT_EQ(opened("/dev/nvme32"), std::vector<std::string>{});
    EXPECT_EQ(opened("/dev/nvme0n33"), std::vector<std::string>{});
    // Nothing in the NVMe walk logs, whatever the nodes answer.
    EXPECT_EQ(sim::logged(m), std::vector<std::string>{
                                  "util:N(lookup_major):no sign of twa in /proc/devices guessing major of 254"});
}

TEST_F(ScanNames, AMachineWithoutTheNewDisksOnlyTriesTheirNames) {
    run_scan();
    EXPECT_EQ(thing_list, nullptr);
    EXPECT_EQ(tw_count, 0);
    EXPECT_EQ(m.open_descriptors(), 0);
    // Every open fails on this machine, so no device is ever there to be asked anything.
    EXPECT_TRUE(m.ioctls.empty());
    std::vector<std::string> want;
    for (int c = 0; c < 32; c++)
        for (int n = 1; n <= 32; n++)
            want.push_back("/dev/nvme" + std::to_string(c) + "n" + std::to_string(n));
    EXPECT_EQ(opened("/dev/nvme"), want);
    const auto nvme_opens = std::count_if(m.opens.begin(), m.opens.end(),
                                          [](const auto& o) { return o.first.rfind("/dev/nvme", 0) == 0; });
    // The comparison above goes through opened(), which drops repeats. Only a count of the raw
    // openings, 32 * 32 = 1024, shows that no name was tried twice.
    EXPECT_EQ(nvme_opens, 1024) << "each name is tried once";
    EXPECT_EQ(m.opens.back().first, "/dev/nvme31n32") << "the NVMe walk is the last";
    EXPECT_EQ(sim::logged(m).size(), 2u) << "only the two major lookups";
}

// The digits after the prefix must be the whole rest of the last path component. "nvme-subsys2"
// read with prefix "nvme" leaves "-subsys2" and gives -1, as do a trailing slash, no digits at
// all, and a number too large for an int.
TEST(ScanNvmeSysfs, InstanceOfALinkTarget) {
    struct Case {
        const char* target;
        const char* prefix;
        int want;
    } cases[] = {
        {"../../nvme0", "nvme", 0},
        {"../../nvme17", "nvme", 17},
        {"nvme3", "nvme", 3},
        {"../../nvme-subsys2", "nvme-subsys", 2},
        {"../../nvme-subsys2", "nvme", -1},
        {"../../nvme", "nvme", -1},
        {"../../nvme1n1", "nvme", -1},
        {"../../nvme1/", "nvme", -1},
        {"../../nvme12345678901", "nvme", -1},
        {"../../0000:00:04.0", "nvme", -1},
        {"", "nvme", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sysfs_instance(c.target, c.prefix), c.want) << c.target << " " << c.prefix;
}

// Under native multipath /dev/nvmeXnY numbers the subsystem: smartd gets a
// controller of that subsystem, found through sysfs, one line per controller.
TEST_F(ScanNames, NvmeUnderMultipathGoesToALiveControllerOfItsSubsystem) {
    // Each case builds its own machine. In attach_multipath the first number is the controller's
    // and the second the subsystem's, and the block names follow the second.
    struct Case {
        const char* what;
        std::function<void(sim::SimMachine&)> machine;
        std::vector<Listed> want;
    } cases[] = {
        {"subsystem 1's controller is nvme2; nvme1 belongs to subsystem 0",
         [](sim::SimMachine& mm) {
             // One controller object attached at two numbers stands for two paths to the same
             // namespace, which must still come out as a single line.
             auto shared = nvme("SHARED", {{1, {}}});
             shared->attach_multipath(mm, 0, 0);
             shared->attach_multipath(mm, 1, 0);
             nvme("SOLO", {{1, {}}, {2, {}}})->attach_multipath(mm, 2, 1);
         },
         {{"/dev/nvme0n1", "/dev/nvme0 -d nvme", "SHARED", 1, 1},
          {"/dev/nvme1n1", "/dev/nvme2 -d nvme", "SOLO", 1, 1},
          {"/dev/nvme1n2", "/dev/nvme2 -d nvme", "SOLO", 0, 1}}},
        {"the first controller is resetting: the next live one",
         [](sim::SimMachine& mm) {
             auto a = nvme("PATH A", {{1, {}}});
             // Set before attaching, so the node for nvme0 is already down when the scan tries it
             // and moves on to nvme3.
             a->desc.live = false;
             a->attach_multipath(mm, 0, 0);
             nvme("PATH B", {{1, {}}})->attach_multipath(mm, 3, 0);
         },
         {{"/dev/nvme0n1", "/dev/nvme3 -d nvme", "PATH B", 1, 1}}},
        {"no controller opens: the first the subsystem lists",
         [](sim::SimMachine& mm) {
             // The namespace itself still answers, so it is listed with its model although its
             // only controller cannot be opened.
             auto a = nvme("DOWN", {{1, {}}});
             a->desc.live = false;
             a->attach_multipath(mm, 4, 0);
         },
         {{"/dev/nvme0n1", "/dev/nvme4 -d nvme", "DOWN", 1, 1}}},
        {"a subsystem that lists no controller: the name's number",
         [](sim::SimMachine& mm) {
             nvme("BARE", {{1, {}}})->attach_multipath(mm, 5, 0);
             // Without this link the subsystem leads to no controller, and the scan falls back on
             // the 0 in nvme0n1, not on the real controller number 5.
             mm.links.erase("/sys/devices/virtual/nvme-subsystem/nvme-subsys0/nvme5");
         },
         {{"/dev/nvme0n1", "/dev/nvme0 -d nvme", "BARE", 1, 1}}},
        {"a device link to something else: the name's number",
         [](sim::SimMachine& mm) {
             nvme("ODD", {{1, {}}})->attach(mm, 6);
             // The target ends in a PCI address, which yields no instance number, so the 6 in the
             // name decides.
             mm.links["/sys/devices/pci0000:00/0000:00:0a.0/nvme/nvme6/nvme6n1/device"] = "../../0000:00:0a.0";
         },
         {{"/dev/nvme6n1", "/dev/nvme6 -d nvme", "ODD", 1, 1}}},
        {"without native multipath each controller names its namespaces",
         [](sim::SimMachine& mm) {
             nvme("CTRL0", {{1, {}}, {2, {}}})->attach(mm, 0);
             nvme("CTRL1", {{1, {}}})->attach(mm, 1);
         },
         {{"/dev/nvme0n1", "/dev/nvme0 -d nvme", "CTRL0", 1, 1},
          {"/dev/nvme0n2", "/dev/nvme0 -d nvme", "CTRL0", 0, 1},
          {"/dev/nvme1n1", "/dev/nvme1 -d nvme", "CTRL1", 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine takes the place of the fixture's for this case, so no nodes or links carry
        // over.
        sim::SimMachine mm;
        sim::Installed g(mm);
        c.machine(mm);
        try {
            scan();
        } catch (const sim::Ended&) {
            // This FAIL is in the test body, so it leaves the remaining cases unrun; TearDown
            // still resets the globals.
            FAIL() << "scan ended the process";
        }
        EXPECT_EQ(listed(), c.want);
        EXPECT_EQ(mm.open_descriptors(), 0);
        // listed() reads the global list, so the next case would otherwise see these entries too.
        sim::reset_daemon_globals();
    }
}

// What the daemon makes of an NVMe namespace in list mode: the inventory line,
// the controller's line in the configuration, and the verifier.
TEST(ScanNamesListMode, NvmeNamespaceIsListedMonitoredAndVerified) {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/scan_names_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string p = tmpl;
    sim::SimMachine m;
    // Both 3ware drivers are listed here, which keeps the messages about guessed majors out of the
    // output compared below.
    m.proc_devices = "Character devices:\n  1 mem\n252 twe\n253 twa\n\nBlock devices:\n  8 sd\n259 blkext\n";
    sim::NvmeController::make({.model = "QEMU NVMe Ctrl", .serial = "NVME0001", .firmware = "7.2.22",
                               .namespaces = {{1, {.nsze = 2097152}}, {2, {.nsze = 262144, .flbas = 4}}}})
        ->attach(m, 0);
    sim::RunResult r = sim::run_skavreld(m, {"-l", "-p", p, "ops@example.org"});
    sim::reset_daemon_globals();
    // remove() deletes a directory only when it is empty and throws otherwise, so this also checks
    // that list mode wrote nothing under the prefix: the configuration is printed, not stored.
    std::filesystem::remove(p);
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Two namespaces give two inventory lines and two verifier lines, but a single smartd line,
    // because only the first has do_smart=1.
    EXPECT_EQ(sim::strip_line_numbers(r.out),
              "skavrel:N(main):skavreld skavrel Version 1.0.12 starts up with prefix " + p + "\n"
              "thing:N(Thing_print):block=/dev/nvme0n1 smart=/dev/nvme0 -d nvme: vend=(none) model=QEMU NVMe Ctrl "
              "serial=NVME0001 (fw=7.2.22) 1.0 Gb do_verify=1 do_smart=1\n"
              "thing:N(Thing_print):block=/dev/nvme0n2 smart=/dev/nvme0 -d nvme: vend=(none) model=QEMU NVMe Ctrl "
              "serial=NVME0001 (fw=7.2.22) 1.0 Gb do_verify=1 do_smart=0\n"
              "# " + p + "/etc/smartd.conf\n"
              "/dev/nvme0 -d nvme -a -m ops@example.org -M daily\n"
              "verify:N(do_verify):would verify /dev/nvme0n1 at 104.0 Kb per minute\n"
              "verify:N(do_verify):would verify /dev/nvme0n2 at 104.0 Kb per minute\n"
              "skavrel:N(main):would run " + p + "/bin/smartd -c " + p + "/etc/smartd.conf\n");
    EXPECT_EQ(m.open_descriptors(), 0);
}

}  // namespace
