// One disk, one state; one state, one disk: which disks of a machine are
// paths to one logical unit, which only look alike, and what each keeps.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "state/twins.h"
#include "util/util.h"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
// Carries both a unit serial and an naa id. The cases below are mostly this identity with one
// field changed, so a different verdict can only come from that field.
const DiskIdentity kNaa{"SIM SCSI DISK", "SIMSCSI0001", kGiB, "serial=SIMUNIT0001 naa=5000c500a1b2c3d4"};

// The verdict comes from the text alone. A global id counts only as a key of its own with a value
// after it: "serial=naa" and "serial=xnaa=1" merely contain the letters, and "naa=" has no value,
// so all three prove nothing.
TEST(Twins, WhatNamesALogicalUnit) {
    const struct {
        const char* unique;
        bool unit;
    } cases[] = {
        {"serial=SIMUNIT0001 naa=5000c500a1b2c3d4", true},
        {"naa=5000c500a1b2c3d4", true},
        {"serial=U1 eui64=0011223344556677", true},
        {"serial=U1 uuid=00112233445566778899aabbccddeeff", true},
        {"name=iqn.2026-12.org.example:disk1", true},
        {"nsid=1 nguid=00112233445566778899aabbccddeeff", true},
        {"nsid=1 eui64=0011223344556677", true},
        {"nsid=1 nguid=00112233445566778899aabbccddeeff eui64=0011223344556677", true},
        // A unit serial, a namespace id alone, or nothing: no proof.
        {"serial=SIMUNIT0001", false},
        {"nsid=1", false},
        {"", false},
        {"serial=naa", false},
        {"naa=", false},
        {"serial=xnaa=1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_logical_unit(c.unique), c.unit) << c.unique;
}

// Takes its identity by value, so a shared constant such as kNaa stays as it was; model and
// capacity carry over.
DiskIdentity with(DiskIdentity id, const std::string& serial, const std::string& unique) {
    id.serial = serial;
    id.unique = unique;
    return id;
}

// Each row gives the disks in list order and one verdict for each at the same position. The number
// ties a group together: with two groups, sda and sdc carry 0 while sdb and sdd carry 1. Alone
// carries 0 as well, so the number means nothing without the kind.
TEST(Twins, EachDiskGetsItsVerdict) {
    using K = TwinKind;
    const DiskIdentity ata{"ATA DISK", "ATA0001", kGiB, ""};
    // Equal to kNaa in model, serial and capacity, but without the naa id. Two of these are
    // look-alikes, where two of kNaa are paths to one unit.
    const DiskIdentity unit_serial_only = with(kNaa, "SIMSCSI0001", "serial=SIMUNIT0001");
    const DiskIdentity nvme{"NVME DISK", "NV01", kGiB, "nsid=1 nguid=00112233445566778899aabbccddeeff"};
    // The same namespace without its nguid. An nsid is no global id, so the verdict drops from
    // OtherPath to LookAlike.
    const DiskIdentity nvme_local{"NVME DISK", "NV01", kGiB, "nsid=1"};
    auto other_capacity = [](DiskIdentity id) { id.capacity *= 2; return id; };
    auto other_model = [](DiskIdentity id) { id.model += "X"; return id; };
    const struct {
        const char* name;
        std::vector<TwinDisk> disks;
        std::vector<TwinVerdict> want;
    } cases[] = {
        {"all different", {{"/dev/sda", kNaa, true}, {"/dev/sdb", with(kNaa, "S2", "naa=2"), true}},
         {{K::Alone, 0}, {K::Alone, 0}}},
        {"one LUN over two paths: verified through the first",
         {{"/dev/sda", kNaa, true}, {"/dev/sdb", kNaa, true}},
         {{K::Alone, 0}, {K::OtherPath, 0}}},
        {"three paths, another disk between them",
         {{"/dev/sda", kNaa, true}, {"/dev/sdb", ata, true}, {"/dev/sdc", kNaa, true}, {"/dev/sdd", kNaa, true}},
         {{K::Alone, 0}, {K::Alone, 0}, {K::OtherPath, 0}, {K::OtherPath, 0}}},
        {"the unit's ids differ: two units", {{"/dev/sda", kNaa, true}, {"/dev/sdb", with(kNaa, "SIMSCSI0001", "serial=SIMUNIT0001 naa=5000c500a1b2c3d5"), true}},
         {{K::Alone, 0}, {K::Alone, 0}}},
        {"capacity or model differ: two disks",
         {{"/dev/sda", kNaa, true}, {"/dev/sdb", other_capacity(kNaa), true}, {"/dev/sdc", other_model(kNaa), true}},
         {{K::Alone, 0}, {K::Alone, 0}, {K::Alone, 0}}},
        {"ATA disks repeating model, serial and capacity look alike, every one",
         {{"/dev/hda", ata, true}, {"/dev/sda", kNaa, true}, {"/dev/sdb", ata, true}, {"/dev/sdc", ata, true}},
         {{K::LookAlike, 0}, {K::Alone, 0}, {K::LookAlike, 0}, {K::LookAlike, 0}}},
        {"SCSI disks with only a unit serial look alike",
         {{"/dev/sda", unit_serial_only, true}, {"/dev/sdb", unit_serial_only, true}},
         {{K::LookAlike, 0}, {K::LookAlike, 0}}},
        {"one NVMe namespace with a global id through two controllers",
         {{"/dev/nvme0n1", nvme, true}, {"/dev/nvme1n1", nvme, true}},
         {{K::Alone, 0}, {K::OtherPath, 0}}},
        {"NVMe namespaces with no global id look alike",
         {{"/dev/nvme0n1", nvme_local, true}, {"/dev/nvme1n1", nvme_local, true}},
         {{K::LookAlike, 0}, {K::LookAlike, 0}}},
        {"disks not verified, or keeping no state anyway, are not compared",
         {{"/dev/sda", kNaa, false}, {"/dev/sdb", kNaa, true}, {"/dev/sdc", ata, false}, {"/dev/sdd", ata, true}},
         {{K::Alone, 0}, {K::Alone, 0}, {K::Alone, 0}, {K::Alone, 0}}},
        {"two groups, each on its own",
         {{"/dev/sda", kNaa, true}, {"/dev/sdb", ata, true}, {"/dev/sdc", kNaa, true}, {"/dev/sdd", ata, true}},
         {{K::Alone, 0}, {K::LookAlike, 1}, {K::OtherPath, 0}, {K::LookAlike, 1}}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_twins(c.disks), c.want);
    }
}

// The records of the machine: what the verifier, the inventory and the
// metrics read from them after the comparison.
struct MarkTwins : testing::Test {
    // The list is global and outlives the test, so it is emptied here, which gtest also does after
    // a failed ASSERT has left the test early.
    void TearDown() override {
        if (thing_list)
            GObject_delete(as_gobject(thing_list));
        thing_list = nullptr;
    }
    // Gives the record string copies of its own, since id may be a temporary, as it is for sdf.
    // The list keeps the record, so callers must not delete the pointer they get.
    static Thing* add(const char* dev, const DiskIdentity& id, bool ata = false) {
        Thing* t = GObject_new_record<Thing>(Thing_destroy);
        t->block_dev = xstrdup(dev);
        t->smart_dev = xstrdup(dev);
        t->model = xstrdup(id.model.c_str());
        t->serial = xstrdup(id.serial.c_str());
        // Null means the disk has no ids to report and may still keep state. An empty string would
        // mean ids that can't be trusted, which keep none, and the look-alikes would then have no
        // state to lose.
        t->unique_id = ata ? nullptr : xstrdup(id.unique.c_str());
        t->capacity = id.capacity;
        // Disks not due for verifying are left out of the comparison, so every record starts with
        // this set.
        t->do_verify = 1;
        Thing_add(t);
        return t;
    }
};

TEST_F(MarkTwins, OnePathVerifiedLookAlikesKeepNoStateNoStateIsShared) {
    const DiskIdentity ata{"ATA DISK", "ATA0001", kGiB, ""};
    // The two groups are interleaved, and sda comes first of its unit, which makes it the path
    // that stays verified.
    Thing* sda = add("/dev/sda", kNaa);
    Thing* sdb = add("/dev/sdb", ata, true);
    Thing* sdc = add("/dev/sdc", kNaa);
    Thing* sdd = add("/dev/sdd", ata, true);
    Thing* sde = add("/dev/sde", kNaa);
    Thing* sdf = add("/dev/sdf", with(kNaa, "OTHER", "naa=1"));
    // Taken before mark_twins, whose marks change what thing_state_name returns.
    const std::string before = thing_state_name(*sda);
    ASSERT_EQ(thing_state_name(*sdc), before) << "the fault: two paths, one file";

    const std::vector<TwinLine> lines = mark_twins();

    EXPECT_EQ(sda->do_verify, 1);
    EXPECT_EQ(thing_state_name(*sda), before) << "the path verified keeps the unit's state";
    // The unit is already read through sda, so its other paths are neither verified nor given a
    // state name.
    for (Thing* other : {sdc, sde}) {
        EXPECT_EQ(other->twin, TwinKind::OtherPath);
        EXPECT_EQ(other->do_verify, 0);
        EXPECT_EQ(thing_state_name(*other), "");
    }
    for (Thing* alike : {sdb, sdd}) {
        EXPECT_EQ(alike->twin, TwinKind::LookAlike);
        // Look-alikes may be separate disks, so each is still read; only their saved progress
        // can't be told apart.
        EXPECT_EQ(alike->do_verify, 1) << "still verified";
        EXPECT_EQ(thing_state_name(*alike), "");
        DiskIdentity id;
        EXPECT_FALSE(verify_identity(*alike, id));
    }
    EXPECT_EQ(sdf->twin, TwinKind::Alone);
    // Names must be unique across the whole inventory. Disks with an empty state are skipped, as
    // several may have none.
    std::set<std::string> names;
    for (const InventoryDisk& d : thing_inventory()) {
        if (!d.state.empty()) {
            EXPECT_TRUE(names.insert(d.state).second) << d.device << " shares " << d.state;
        }
    }
    // Six disks, less two other paths and two look-alikes, leave sda and sdf.
    EXPECT_EQ(names.size(), 2u);

    // Other paths share one line under the verified disk, here with a count of 2. Look-alikes get
    // a line each, naming the rest of their group, because none of them stands for the others.
    const std::vector<TwinLine> want = {
        {TwinKind::OtherPath, "/dev/sda", "/dev/sdc and /dev/sde", 2, "SIMSCSI0001", "SIM SCSI DISK"},
        {TwinKind::LookAlike, "/dev/sdb", "/dev/sdd", 1, "ATA0001", "ATA DISK"},
        {TwinKind::LookAlike, "/dev/sdd", "/dev/sdb", 1, "ATA0001", "ATA DISK"},
    };
    EXPECT_EQ(lines, want);

    // Marked again, the records give the same: the marks of before are undone first.
    EXPECT_EQ(mark_twins(), want);
}

}  // namespace
