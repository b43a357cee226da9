// Disk records from the probes, their inventory lines, and the disk list.
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "disk/thing.h"
#include "sim/devices.h"
#include "transport/twarelow.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/util.h"

namespace {

using Lines = std::vector<std::string>;

// Every test runs against its own simulated machine, while thing_list is a global that outlives
// the fixture. SetUp therefore demands an empty list and TearDown empties it again, so a test that
// fills the list can't affect the next one.
class ThingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sends log output to the simulated syslog, which is where line_of and the log checks read
        // it back.
        use_syslog = 1;
        ASSERT_EQ(thing_list, nullptr);
    }
    void TearDown() override {
        // The list goes first and the descriptors are counted after it, so that anything its disks
        // still held would be released by then. The guard is a member and outlives TearDown, so
        // these calls still reach the simulated machine.
        if (thing_list)
            GObject_delete(as_gobject(thing_list));
        thing_list = nullptr;
        EXPECT_EQ(m.open_descriptors(), 0) << "a probe left a descriptor open";
    }
    // The inventory line of one Thing, as logged.
    std::string line_of(Thing* t) {
        // Messages left by the probe would otherwise count as part of the inventory line.
        m.syslog_lines.clear();
        Thing_print(t);
        Lines lines = sim::logged(m);
        // Anything but exactly one line comes back as a count, such as "(0 lines)", so a failed
        // comparison shows what happened instead of indexing an empty vector.
        return lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " lines)";
    }
    // What the 3ware unit probe makes of one port.
    Thing* unit_thing(const char* node, int port, LowDev* dev, int do_smart) {
        // A port that could not be opened arrives here as a null dev. Thing_from_ata_dev turns
        // that into a null Thing, so callers can pass the result of a TWARE_open call straight in.
        Thing* t = Thing_from_ata_dev(dev);
        if (t == nullptr)
            return nullptr;
        t->do_verify = 0;
        t->do_smart = do_smart;
        char smart[1024];
        std::snprintf(smart, sizeof smart, "%s -d 3ware,%d", node, port);
        // The Thing needs a heap copy because smart is a local buffer. For port 3 of /dev/twa0 the
        // text is "/dev/twa0 -d 3ware,3".
        t->smart_dev = xstrdup(smart);
        return t;
    }
    // The machine must be declared before its guard: members are destroyed in reverse order, so
    // the guard goes while the machine it refers to still exists.
    sim::SimMachine m;
    sim::Installed guard{m};
};

TEST_F(ThingTest, IdeDiskInventoryLine) {
    // 156301488 sectors of 512 bytes are 80026361856 bytes; divided by 1024 three times that is
    // 74.53, logged as "74.5 Gb".
    m.add_node("/dev/hda", sim::AtaDisk::make({.model = "Maker Disk 80G", .serial = "WD-WMAJ91234567",
                                               .firmware = "12.01B12", .sectors = 156301488}));
    Thing* t = Thing_from_ata("/dev/hda");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->vendor, nullptr);
    EXPECT_EQ(t->capacity, 80026361856ull);
    EXPECT_EQ(line_of(t), "thing:N(Thing_print):block=/dev/hda smart=/dev/hda -d ata: vend=(none) model=Maker Disk 80G "
                          "serial=WD-WMAJ91234567 (fw=12.01B12) 74.5 Gb do_verify=1 do_smart=1");
    GObject_delete(as_gobject(t));
}

TEST_F(ThingTest, ScsiDiskInventoryLine) {
    // "SEAGATE" fills 7 of the vendor field's 8 bytes and "ST373455LC" 10 of the product field's
    // 16, so the logged line carries one and six padding blanks besides its own separators. The
    // size is 143374741 * 512 bytes, or 68.4 Gb.
    m.add_node("/dev/sdb", sim::ScsiDisk::make({.vendor = "SEAGATE", .product = "ST373455LC", .revision = "0003",
                                                .serial = "3LQ0ABCD", .blocks = 143374741}));
    Thing* t = Thing_from_scsi("/dev/sdb");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->block_dev, "/dev/sdb");
    EXPECT_STREQ(t->smart_dev, "/dev/sdb");
    // This compares the pointers, not the texts: both names read the same but must be separate
    // strings.
    EXPECT_NE(t->block_dev, t->smart_dev);
    // The texts keep the blanks that pad their fields.
    EXPECT_EQ(line_of(t), "thing:N(Thing_print):block=/dev/sdb smart=/dev/sdb: vend=SEAGATE  model=ST373455LC" +
                              std::string(6, ' ') + " serial=3LQ0ABCD (fw=0003) 68.4 Gb do_verify=1 do_smart=0");
    // The verifier's identity comes from the unit serial number page, not INQUIRY's serial.
    EXPECT_STREQ(t->unique_id, "serial=SIMUNIT0001");
    GObject_delete(as_gobject(t));
}

TEST_F(ThingTest, TwareUnitInventoryLine) {
    // The unit sits at port 3, the port opened below. 490234752 sectors of 512 bytes come to 233.8
    // Gb.
    auto ctl = sim::TwareController::make(
        {.family = sim::TwareFamily::Twa,
         .units = {{3, {.model = "UNIT MODEL", .serial = "US1", .firmware = "FW1", .sectors = 490234752}}}});
    m.add_node("/dev/twa0", ctl->char_node());
    // unit_thing fills in smart_dev but no block device, so the line must show "block=(none)".
    Thing* t = unit_thing("/dev/twa0", 3, TWARE_open_9k("/dev/twa0", 3), 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(line_of(t), "thing:N(Thing_print):block=(none) smart=/dev/twa0 -d 3ware,3: vend=(none) "
                          "model=UNIT MODEL serial=US1 (fw=FW1) 233.8 Gb do_verify=0 do_smart=1");
    GObject_delete(as_gobject(t));
}

TEST_F(ThingTest, ArrayProductsAreNotVerified) {
    struct Case {
        const char* product;
        int do_verify;
    };
    // The expected flags follow the start of the product text. "9550" alone is enough to switch
    // verification off, but "955" is too short, "9600" differs in its third digit, and a leading
    // blank moves the number away from the start.
    const Case cases[] = {{"9500S-8 DISK", 0}, {"9550SX-8LP DISK", 0}, {"9650SE-4 DISK", 0}, {"9550", 0},
                          {"955", 1},          {"95", 1},              {"9600 DISK", 1},     {" 9550SX", 1},
                          {"", 1}};
    for (const Case& c : cases) {
        // Each case gets a fresh machine, so /dev/sda is always the disk of this case. The
        // fixture's TearDown counts descriptors on m alone, which is why the loop checks mm
        // itself.
        sim::SimMachine mm;
        sim::Installed g(mm);
        mm.add_node("/dev/sda", sim::ScsiDisk::make({.product = c.product}));
        Thing* t = Thing_from_scsi("/dev/sda");
        ASSERT_NE(t, nullptr) << c.product;
        EXPECT_EQ(t->do_verify, c.do_verify) << c.product;
        EXPECT_EQ(t->do_smart, 0) << c.product;
        GObject_delete(as_gobject(t));
        EXPECT_EQ(mm.open_descriptors(), 0);
    }
}

TEST_F(ThingTest, FailedProbesYieldNothingAndLeaveNothingOpen) {
    m.add_node("/dev/sda", sim::ScsiDisk::make());                // no ATA commands
    m.add_node("/dev/sdb", sim::ScsiDisk::make({.type = 1}));     // a tape
    m.add_node("/dev/hda", std::make_shared<sim::RefusingNode>());
    // A removable device is refused even though it answers ATA commands.
    m.add_node("/dev/hdb", sim::AtaDisk::make({.removable = true}));
    EXPECT_EQ(Thing_from_ata("/dev/sda"), nullptr);
    EXPECT_EQ(Thing_from_ata("/dev/hda"), nullptr);
    EXPECT_EQ(Thing_from_ata("/dev/hdb"), nullptr);
    // /dev/hdc, like /dev/sdc further down, was never added, so these two cover a node that does
    // not exist.
    EXPECT_EQ(Thing_from_ata("/dev/hdc"), nullptr);
    EXPECT_EQ(Thing_from_ata_dev(nullptr), nullptr);
    EXPECT_EQ(Thing_from_scsi("/dev/sdb"), nullptr);
    EXPECT_EQ(Thing_from_scsi("/dev/sdc"), nullptr);
    // The whole log is compared: the tape is the one refusal that leaves a message, and a new
    // message from another probe here would fail the test.
    EXPECT_EQ(sim::logged(m), Lines{"scsi:N(inquiry):/dev/sdb: Tapes not (yet) supported"});
    EXPECT_EQ(m.open_descriptors(), 0);
}

TEST_F(ThingTest, ListKeepsOrderAndPrintsNothingBeforeTheFirstDisk) {
    // None of these three calls may create the list or log a line. Adding null matters most, since
    // it lets a caller pass on a failed probe's result unchecked.
    Thing_print_all();
    Thing_add(nullptr);
    Thing_print(nullptr);
    EXPECT_EQ(thing_list, nullptr);
    EXPECT_TRUE(m.syslog_lines.empty());

    m.add_node("/dev/hda", sim::AtaDisk::make({.model = "FIRST", .sectors = 1}));
    m.add_node("/dev/hdb", sim::AtaDisk::make({.model = "SECOND", .sectors = 2}));
    // hdb is added before hda so that insertion order and name order differ. The two Things are
    // not deleted here; they stay with the list, which TearDown deletes.
    Thing_add(Thing_from_ata("/dev/hdb"));
    Thing_add(Thing_from_ata("/dev/hda"));
    ASSERT_NE(thing_list, nullptr);
    Thing_print_all();
    const Lines lines = sim::logged(m);
    ASSERT_EQ(lines.size(), 2u);
    // Two sectors make 1024 bytes, the smallest size printed as "1.0 Kb".
    EXPECT_NE(lines[0].find("model=SECOND serial=SIMATA0001 (fw=1.00) 1.0 Kb do_verify=1"), std::string::npos)
        << lines[0];
    // Below 1024 bytes the size is a plain byte count.
    EXPECT_NE(lines[1].find("model=FIRST serial=SIMATA0001 (fw=1.00) 512 bytes do_verify=1"), std::string::npos)
        << lines[1];
}

// The machine put together as the devices header shows it, probed the way the scan does.
TEST_F(ThingTest, MixedMachineFromTheDevicesHeader) {
    m.add_node("/dev/hda", sim::AtaDisk::make({.model = "IDE DISK", .serial = "S1", .firmware = "F1",
                                               .sectors = 156301488}));
    m.add_node("/dev/sda", sim::AtaDisk::make({.model = "SATA DISK", .sectors = 976773168, .libata = true}));
    m.add_node("/dev/sdb", sim::ScsiDisk::make({.vendor = "VENDOR", .product = "SCSI DISK", .blocks = 1 << 21}));
    auto twa = sim::TwareController::make({.family = sim::TwareFamily::Twa,
                                           .units = {{0, {.model = "UNIT0"}}, {5, {.model = "UNIT5"}}}});
    // attach returns the device number but creates no node under /dev. The number is kept for the
    // mknod calls near the end.
    const dev_t twa0 = twa->attach(m, 0);
    m.add_node("/dev/sdc", twa->scsi_node());
    auto twe = sim::TwareController::make({.family = sim::TwareFamily::Twe, .units = {{2, {}}}});
    const dev_t twe0 = twe->attach(m, 0);
    EXPECT_NE(m.proc_devices->find("252 twe\n"), std::string::npos);
    EXPECT_NE(m.proc_devices->find("253 twa\n"), std::string::npos);
    // The fallback 254 differs from both listed majors, so a lookup that found nothing could not
    // pass.
    EXPECT_EQ(lookup_major("twa", 254), 253);
    EXPECT_EQ(lookup_major("twe", 254), 252);

    Thing* hda = Thing_from_ata("/dev/hda");
    ASSERT_NE(hda, nullptr);
    EXPECT_STREQ(hda->model, "IDE DISK");
    GObject_delete(as_gobject(hda));

    Thing* sda = Thing_from_ata("/dev/sda");
    ASSERT_NE(sda, nullptr);
    EXPECT_EQ(sda->capacity, 500107862016ull);
    GObject_delete(as_gobject(sda));
    Thing* sda_scsi = Thing_from_scsi("/dev/sda");  // libata answers SCSI too
    ASSERT_NE(sda_scsi, nullptr);
    // Through SCSI the texts are padded to their fields, 8 bytes for the vendor and 16 for the
    // model, whereas the capacity must equal the one the ATA probe gave.
    EXPECT_STREQ(sda_scsi->vendor, "ATA     ");
    EXPECT_STREQ(sda_scsi->model, "SATA DISK       ");
    EXPECT_EQ(sda_scsi->capacity, 500107862016ull);
    GObject_delete(as_gobject(sda_scsi));

    EXPECT_EQ(Thing_from_ata("/dev/sdb"), nullptr);
    Thing* sdb = Thing_from_scsi("/dev/sdb");
    ASSERT_NE(sdb, nullptr);
    // 2^21 blocks of 512 bytes are 2^30 bytes.
    EXPECT_EQ(sdb->capacity, 1ull << 30);
    GObject_delete(as_gobject(sdb));

    // The controller's logical unit: no ATA, a SCSI disk not to be verified, its ports behind it.
    EXPECT_EQ(Thing_from_ata("/dev/sdc"), nullptr);
    Thing* sdc = Thing_from_scsi("/dev/sdc");
    ASSERT_NE(sdc, nullptr);
    EXPECT_EQ(sdc->do_verify, 0);
    GObject_delete(as_gobject(sdc));
    std::vector<int> ports;
    for (int port = 0; port < 12; port++) {
        // An empty port gives null and is skipped, so ports ends up holding just the populated
        // ones.
        if (Thing* t = unit_thing("/dev/sdc", port, TWARE_open_sd("/dev/sdc", port), 0)) {
            ports.push_back(port);
            GObject_delete(as_gobject(t));
        }
    }
    EXPECT_EQ(ports, std::vector<int>({0, 5}));

    // The controller nodes appear when the daemon makes them.
    EXPECT_EQ(TWARE_open_9k("/dev/twa0", 0), nullptr);
    // The node is tied to its controller by the device number from attach, not by its name.
    ASSERT_EQ(sk::machine().mknod("/dev/twa0", S_IFCHR | 0600, twa0), 0);
    ASSERT_EQ(sk::machine().mknod("/dev/twe0", S_IFCHR | 0600, twe0), 0);
    ASSERT_EQ(sk::machine().mknod("/dev/twa1", S_IFCHR | 0600, makedev(253, 1)), 0);
    EXPECT_EQ(TWARE_open_9k("/dev/twa1", 0), nullptr);  // no controller answers to these numbers
    // Without this the second scan would append to the first one's result and give 0, 5, 0, 5.
    ports.clear();
    for (int port = 0; port < 12; port++) {
        if (Thing* t = unit_thing("/dev/twa0", port, TWARE_open_9k("/dev/twa0", port), 1)) {
            ports.push_back(port);
            GObject_delete(as_gobject(t));
        }
    }
    EXPECT_EQ(ports, std::vector<int>({0, 5}));
    Thing* unit = unit_thing("/dev/twe0", 2, TWARE_open_twe("/dev/twe0", 2), 1);
    ASSERT_NE(unit, nullptr);
    // The twe unit was declared without any details, so it reports the simulator's default model.
    EXPECT_STREQ(unit->model, "SIM ATA DISK");
    GObject_delete(as_gobject(unit));
    // Empty ports cost a command too. The count is exact, so it also shows that the ATA and SCSI
    // probes of /dev/sdc and the failed opens of twa0 and twa1 added none.
    EXPECT_EQ(twa->commands.size(), 24u);  // twelve ports through /dev/sdc, twelve through /dev/twa0
}

}  // namespace
