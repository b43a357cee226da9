// ATA identification: IDENTIFY data into model, serial, firmware and capacity.
#include <array>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "disk/ata.h"
#include "sim/devices.h"
#include "transport/atalow.h"
#include "transport/twarelow.h"
#include "util/log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Regs = std::array<std::uint8_t, 4>;

// The range copy keeps NULs inside the string as data. A bare literal would end at its first NUL,
// so cases with an inner NUL give std::string an explicit length.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------------ pure parts

TEST(AtaFixString, CleansInPlace) {
    // Two blanks, AB, three blanks, CD, three blanks.
    Bytes area = bytes_of("  AB   CD   ");
    // The last argument 0 takes the bytes in reading order. Leading and trailing blanks go, the
    // run of three shrinks to one, and the five characters left are followed by NULs up to length
    // 12.
    ata_fix_string(area.data(), 12, 0);
    EXPECT_EQ(area, bytes_of(std::string("AB CD") + std::string(7, '\0')));

    // The same text as stored by a device: every pair exchanged.
    Bytes stored = bytes_of("  BA  C  D  ");
    // With 1 the pairs are exchanged as well: "BA", "  ", "C ", " D" become "AB", "  ", " C", "D
    // ", which is the first text again and so cleans to the same result.
    ata_fix_string(stored.data(), 12, 1);
    EXPECT_EQ(stored, bytes_of(std::string("AB CD") + std::string(7, '\0')));
}

// An odd length is rounded down, so 7 covers six bytes: "  AB  XY" becomes "AB" and four NULs
// while "XY" stays. Inside the area the text ends at the first NUL, and whatever followed it is
// overwritten with NULs.
TEST(AtaFixString, EdgeCases) {
    struct Case {
        const char* name;
        std::string in;
        int length;
        std::string out;
    };
    const Case cases[] = {
        {"full field keeps every character", "ABCDEFGH", 8, "ABCDEFGH"},
        {"all blanks become empty", "        ", 8, std::string(8, '\0')},
        {"text ends at the first NUL", std::string("AB\0CD   ", 8), 8, std::string("AB") + std::string(6, '\0')},
        {"a blank before a NUL is dropped", std::string("AB \0CD  ", 8), 8, std::string("AB") + std::string(6, '\0')},
        {"odd length leaves the last byte", "ABCDEFG ", 7, "ABCDEFG "},
        {"odd length counts down to even", "  AB  XY", 7, std::string("AB") + std::string(4, '\0') + "XY"},
        {"blank at the end of the area is dropped", "AB C    D", 8, std::string("AB C") + std::string(4, '\0') + "D"},
    };
    for (const Case& c : cases) {
        Bytes area = bytes_of(c.in);
        ata_fix_string(area.data(), c.length, 0);
        EXPECT_EQ(area, bytes_of(c.out)) << c.name;
    }
}

// The count in words 100-103 is taken only when word 83 has bits 15:14 equal to 01 and bit 10 set,
// the count is below 2^48, and it is not smaller than the 28-bit one. Otherwise the 28-bit count
// stands; without LBA the answer is 0. So 0x4000 fails on bit 10 and 0xC400 on bit 15.
TEST(AtaIdWords, SectorCountRules) {
    struct Case {
        const char* name;
        sim::AtaSpec desc;
        std::uint64_t sectors;
    };
    const Case cases[] = {
        {"28-bit disk", {.sectors = 156301488}, 156301488},
        {"48-bit disk", {.sectors = 976773168}, 976773168},
        {"0x0FFFFFFF and a larger 48-bit count", {.sectors28 = 0x0FFFFFFF, .sectors48 = 0x100000000}, 0x100000000},
        {"words 100-102 in order", {.sectors48 = 0x000100020003}, 0x000100020003},
        {"word 103 set is garbage", {.sectors28 = 7, .sectors48 = 0x0001000000000000}, 7},
        {"48-bit count below the 28-bit count", {.sectors28 = 5000, .sectors48 = 1000}, 5000},
        {"word 83 all ones", {.sectors28 = 1000, .sectors48 = 5000, .word83 = 0xFFFF}, 1000},
        {"word 83 zero", {.sectors28 = 1000, .sectors48 = 5000, .word83 = 0x0000}, 1000},
        {"word 83 valid without 48-bit", {.sectors28 = 1000, .sectors48 = 5000, .word83 = 0x4000}, 1000},
        {"word 83 bit 15 set", {.sectors28 = 1000, .sectors48 = 5000, .word83 = 0xC400}, 1000},
        {"no LBA", {.lba = false, .sectors28 = 1000, .sectors48 = 5000}, 0},
        {"largest 48-bit count", {.sectors28 = 0x0FFFFFFF, .sectors48 = 0xFFFFFFFFFFFF}, 0xFFFFFFFFFFFF},
        {"48-bit count of 2^48 is garbage", {.sectors28 = 0x0FFFFFFF, .sectors48 = 1ULL << 48}, 0x0FFFFFFF},
        {"words 100-103 all ones", {.sectors28 = 1000, .sectors48 = ~0ULL}, 1000},
    };
    for (const Case& c : cases) {
        auto id = sim::identify_data(c.desc);
        EXPECT_EQ(ata_id_sectors(id), c.sectors) << c.name;
    }
    auto id = sim::identify_data({.removable = true});
    EXPECT_TRUE(ata_id_removable(id));
    EXPECT_EQ(ata_id_word(id, 0), 0x00C0);
    EXPECT_FALSE(ata_id_removable(sim::identify_data({})));
}

// The model text starts at byte 54 (word 27), and its first two stored bytes decide. "NE", "FX"
// and "Pi" mean reading order already, so no swap. The match is case-sensitive: "ne" and "PI" are
// swapped.
TEST(AtaIdWords, PacketByteOrderRule) {
    std::array<std::uint8_t, 512> id{};
    for (auto [pair, swap] : {std::pair<const char*, int>{"NE", 0}, {"FX", 0}, {"Pi", 0}, {"EN", 1}, {"ne", 1},
                              {"PI", 1}, {"SO", 1}, {"  ", 1}}) {
        std::memcpy(&id[54], pair, 2);
        EXPECT_EQ(ata_packet_swap(id), swap) << pair;
    }
}

// ------------------------------------------------------------------ identification

class AtaIdentifyTest : public ::testing::Test {
protected:
    void SetUp() override { use_syslog = 1; }
    // Keeps the simulated disk in the fixture so that a test can look at the commands it received.
    // A returned record owns the opened device and must be deleted by the caller; after a
    // rejection there is nothing to release.
    ATAIdent* identify(sim::AtaSpec desc) {
        disk = sim::AtaDisk::make(std::move(desc));
        m.add_node("/dev/hda", disk);
        return ata_identify(ATALOpen("/dev/hda"));
    }
    // A rejection has to close the handle that was passed in and stay silent, so the descriptor
    // count and the syslog are checked along with the null result.
    void expect_rejected(ATAIdent* a) {
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(m.open_descriptors(), 0);
        EXPECT_TRUE(m.syslog_lines.empty());
    }
    sim::SimMachine m;
    // Declared after m because members are destroyed in reverse order: the guard goes first and
    // never outlives the machine it refers to.
    sim::Installed guard{m};
    std::shared_ptr<sim::AtaDisk> disk;
};

TEST_F(AtaIdentifyTest, DiskYieldsItsTextsAndCapacity) {
    ATAIdent* a = identify({.model = "Maker Disk 80G", .serial = "  WD-12345", .firmware = "12.01B12",
                            .sectors = 156301488});
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->model, "Maker Disk 80G");
    EXPECT_STREQ(a->serial, "WD-12345");
    EXPECT_STREQ(a->firmware, "12.01B12");
    EXPECT_EQ(a->capacity, 80026361856ull);
    EXPECT_STREQ(a->path, "/dev/hda");
    EXPECT_EQ(disk->drive_cmds, std::vector<Regs>({{0xEC, 0, 0, 1}}));
    EXPECT_TRUE(m.syslog_lines.empty());

    EXPECT_EQ(m.open_descriptors(), 1);  // the record holds the device
    GObject_delete(as_gobject(a));
    EXPECT_EQ(m.open_descriptors(), 0);
}

TEST_F(AtaIdentifyTest, ModelTextsAreCleaned) {
    struct Case {
        std::string model;
        const char* text;
    };
    // Forty letters fill the model field with no room for a terminator, so the record needs a byte
    // more than the field. An empty model is accepted, since the text plays no part in rejecting a
    // disk.
    const Case cases[] = {
        {std::string(40, 'M'), "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"},
        {"   Lead  and   double  blanks   ", "Lead and double blanks"},
        {"", ""},
        {std::string("AB\0CD", 5), "AB"},
        // IDENTIFY DEVICE is always swapped, whatever its first two letters.
        {"NEC DISK", "NEC DISK"},
        {"EN-DISK", "EN-DISK"},
    };
    for (const Case& c : cases) {
        sim::SimMachine mm;
        sim::Installed g(mm);
        mm.add_node("/dev/hdb", sim::AtaDisk::make({.model = c.model}));
        ATAIdent* a = ata_identify(ATALOpen("/dev/hdb"));
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->model, c.text);
        GObject_delete(as_gobject(a));
    }
}

TEST_F(AtaIdentifyTest, PacketDevicesAndTheirByteOrder) {
    struct Case {
        std::string model;
        bool stored_order;
        const char* text;
    };
    // With stored_order the device keeps its text unswapped, which the "NE", "FX" and "Pi" rule
    // recognises. "ENGINE" stored swapped is "NEIGEN"; it starts with "NE", is left as it is, and
    // comes out as "NEIGEN".
    const Case cases[] = {
        {"NEC DVD RW", true, "NEC DVD RW"},
        {"FX4830T", true, "FX4830T"},
        {"Pioneer DVD", true, "Pioneer DVD"},
        {"SONY DVD", false, "SONY DVD"},
        // The rule looks at the stored bytes only: a swapped "EN..." reads as stored.
        {"ENGINE", false, "NEIGEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::AtaDisk::make({.model = c.model, .serial = "PKT1", .firmware = "1.0", .sectors = 1000,
                                       .packet = true, .stored_order = c.stored_order});
        mm.add_node("/dev/hdc", dev);
        ATAIdent* a = ata_identify(ATALOpen("/dev/hdc"));
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->model, c.text);
        // IDENTIFY DEVICE (0xEC) is tried first; a packet device aborts it, and only then does
        // IDENTIFY PACKET DEVICE (0xA1) follow.
        EXPECT_EQ(dev->drive_cmds, std::vector<Regs>({{0xEC, 0, 0, 1}, {0xA1, 0, 0, 1}}));
        GObject_delete(as_gobject(a));
        EXPECT_EQ(mm.open_descriptors(), 0);
    }
}

// Garbage in words 100-103 once gave a 16777216.0 Tb disk, or a capacity
// that wrapped to 0 and dropped the disk.
TEST_F(AtaIdentifyTest, ImpossibleSectorCountLeavesThe28BitCapacity) {
    // A count of 2^55 times 512 is 2^64 and wraps to 0 in 64 bits, so the count must be judged
    // before it is multiplied. The last row, 2^48 - 1, is still a legal count and is kept.
    struct Case {
        std::uint64_t sectors48;
        std::uint64_t capacity;
    } cases[] = {
        {0xFFFFFFFFFFFFFFFF, 0x0FFFFFFFull * 512},
        {1ULL << 55, 0x0FFFFFFFull * 512},
        {0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFull * 512},
    };
    for (const Case& c : cases) {
        ATAIdent* a = identify({.sectors28 = 0x0FFFFFFF, .sectors48 = c.sectors48});
        ASSERT_NE(a, nullptr) << c.sectors48;
        EXPECT_EQ(a->capacity, c.capacity) << c.sectors48;
        GObject_delete(as_gobject(a));
    }
}

TEST_F(AtaIdentifyTest, RemovableMediaIsRejected) {
    expect_rejected(identify({.removable = true}));
}

TEST_F(AtaIdentifyTest, PacketDriveWithoutCapacityIsRejected) {
    expect_rejected(identify({.removable = true, .packet = true, .lba = false}));
    // Two commands show that the packet variant was reached before the drive was turned down.
    EXPECT_EQ(disk->drive_cmds.size(), 2u);
}

TEST_F(AtaIdentifyTest, NoLbaIsRejectedWhateverTheCounts) {
    expect_rejected(identify({.sectors = 976773168, .lba = false}));
}

TEST_F(AtaIdentifyTest, ZeroDataIsRejectedForZeroCapacity) {
    disk = sim::AtaDisk::make();
    // Clears the data behind the simulator's back: the command succeeds, but with no LBA bit and
    // no counts the capacity is 0, which is enough to reject.
    disk->identify.fill(0);
    m.add_node("/dev/hda", disk);
    expect_rejected(ata_identify(ATALOpen("/dev/hda")));
}

TEST_F(AtaIdentifyTest, BothCommandsRefused) {
    disk = sim::AtaDisk::make();
    disk->refuse_errno = EIO;
    m.add_node("/dev/hda", disk);
    expect_rejected(ata_identify(ATALOpen("/dev/hda")));
    EXPECT_EQ(disk->drive_cmds.size(), 2u);
}

TEST_F(AtaIdentifyTest, NothingGivesNothing) {
    // A null handle is passed through as null, which lets callers nest the open inside
    // ata_identify without a check in between.
    EXPECT_EQ(ata_identify(nullptr), nullptr);
    EXPECT_EQ(ata_identify(ATALOpen("/dev/hdz")), nullptr);
}

TEST_F(AtaIdentifyTest, ControllerPortsAnswerIdentifyDeviceOnly) {
    auto ctl = sim::TwareController::make(
        {.family = sim::TwareFamily::Twa,
         .units = {{0, {.model = "UNIT ZERO", .sectors = 1000}}, {1, {.model = "PACKET", .packet = true}}}});
    m.add_node("/dev/twa0", ctl->char_node());

    ATAIdent* a = ata_identify(TWARE_open_9k("/dev/twa0", 0));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->model, "UNIT ZERO");
    EXPECT_EQ(a->capacity, 512000u);
    GObject_delete(as_gobject(a));

    // The packet device aborts IDENTIFY DEVICE, and IDENTIFY PACKET DEVICE is not
    // carried at all; an empty port fails too.
    m.ioctls.clear();
    EXPECT_EQ(ata_identify(TWARE_open_9k("/dev/twa0", 1)), nullptr);
    EXPECT_EQ(m.ioctls.size(), 1u);
    EXPECT_EQ(ata_identify(TWARE_open_9k("/dev/twa0", 2)), nullptr);
    EXPECT_EQ(m.open_descriptors(), 0);
    EXPECT_TRUE(m.syslog_lines.empty());
}

}  // namespace
