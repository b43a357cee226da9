// The SCSI disk probe (inquiry, spinup, readcapacity) and the block reads.
#include <array>
#include <cerrno>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "disk/scsi.h"
#include "sim/devices.h"
#include "util/log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The probe's stages can be read from these opcodes. The open sends two INQUIRYs and the inquiry
// stage two more, of which only the second is judged. TEST UNIT READY follows, with START STOP
// UNIT if the disk is stopped, then READ CAPACITY(10), with 0x9E for the 16-byte form if the size
// does not fit. The last INQUIRYs fetch vital product data.
constexpr std::uint8_t kInq = 0x12, kTur = 0x00, kStart = 0x1B, kCap = 0x25, kCap16 = 0x9E;

class ScsiProbeTest : public ::testing::Test {
protected:
    void SetUp() override { use_syslog = 1; }
    // For disks whose description alone decides the outcome: the node is registered and opened at
    // once, so no reply can be scripted beforehand.
    SCSIDisk* probe(sim::ScsiSpec desc = {}) {
        disk = sim::ScsiDisk::make(std::move(desc));
        m.add_node("/dev/sda", disk);
        return scsiopen("/dev/sda");
    }
    // Registers the disk without opening it. Replies for single opcodes have to be set before
    // scsiopen, because the whole probe runs inside that call.
    std::shared_ptr<sim::ScsiDisk> add(sim::ScsiSpec desc = {}) {
        disk = sim::ScsiDisk::make(std::move(desc));
        m.add_node("/dev/sda", disk);
        return disk;
    }
    // Expects a failed probe that left nothing behind and logged exactly these lines.
    void expect_refused(SCSIDisk* d, const Lines& lines) {
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(sim::logged(m), lines);
        EXPECT_EQ(m.open_descriptors(), 0);
    }
    sim::SimMachine m;
    sim::Installed guard{m};
    std::shared_ptr<sim::ScsiDisk> disk;
};

TEST_F(ScsiProbeTest, HealthyDiskGetsSixCommandsInOrder) {
    SCSIDisk* d = probe({.vendor = "VENDOR", .product = "PRODUCT", .revision = "R001", .serial = "SERIAL42",
                         .blocks = 143374741, .block_size = 512});
    ASSERT_NE(d, nullptr);
    // Four standard INQUIRYs, one TEST UNIT READY and one READ CAPACITY(10) make the first six
    // commands. The three INQUIRYs after them ask for pages 0x00, 0x80 and 0x83 and are checked in
    // detail by UniqueIdFromVitalProductData.
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kInq, kInq, kInq}));
    const Bytes inquiry{0x12, 0, 0, 0, 0xFF, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(disk->scsi_commands[i].cdb, inquiry);
        EXPECT_EQ(disk->scsi_commands[i].outlen, 256u);
    }
    EXPECT_EQ(disk->scsi_commands[4].cdb, Bytes(6, 0));
    EXPECT_EQ(disk->scsi_commands[4].outlen, 0u);
    EXPECT_EQ(disk->scsi_commands[5].cdb, Bytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(disk->scsi_commands[5].outlen, 8u);
    // The lengths are named from the device's side: outlen is the room for what it returns, inlen
    // is what it is sent. Zero throughout means that the probe writes no data to the disk.
    for (const auto& c : disk->scsi_commands)
        EXPECT_EQ(c.inlen, 0u);

    EXPECT_STREQ(d->path, "/dev/sda");
    // Vendor and product keep the blank padding of their 8-byte and 16-byte fields, unlike the ATA
    // and NVMe texts, so comparisons must count the blanks.
    EXPECT_STREQ(d->vendor, "VENDOR  ");
    EXPECT_STREQ(d->product, "PRODUCT         ");
    EXPECT_STREQ(d->revision, "R001");
    EXPECT_STREQ(d->serial, "SERIAL42");
    EXPECT_EQ(d->bsize, 512u);
    // Shift and mask are derived from the block size for byte addressing: 512 = 2^9 gives shift 9
    // and mask 511. They are only meaningful for a power of two.
    EXPECT_EQ(d->bshift, 9);
    EXPECT_EQ(d->bmask, 511u);
    EXPECT_EQ(d->nblocks, 143374741u);
    EXPECT_EQ(d->capacity, 143374741ull * 512);
    EXPECT_EQ(scsisize(d), d->capacity);
    EXPECT_NE(d->bounce, nullptr);
    EXPECT_TRUE(m.syslog_lines.empty());

    EXPECT_EQ(m.open_descriptors(), 1);
    GObject_delete(as_gobject(d));
    EXPECT_EQ(m.open_descriptors(), 0);
}

// A node without SG_IO is probed through the old ioctl to the same record, quietly.
TEST_F(ScsiProbeTest, NodeWithoutSgIoGivesTheSameRecordThroughTheOldIoctl) {
    const sim::ScsiSpec disk{.vendor = "VENDOR", .product = "PRODUCT", .serial = "SERIAL42", .blocks = 1 << 20};
    std::vector<std::string> records;
    // The first round lets SG_IO work, the second refuses it with ENOTTY. The record is flattened
    // to one string per round, so a field that depends on the transport shows up as a difference
    // between the two.
    for (int refusal : {0, ENOTTY}) {
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::ScsiDisk::make(disk);
        dev->sg_io_refusal = refusal;
        mm.add_node("/dev/sdb", dev);
        SCSIDisk* d = scsiopen("/dev/sdb");
        ASSERT_NE(d, nullptr);
        records.push_back(std::string(d->vendor) + "|" + d->product + "|" + d->serial + "|" + d->unique_id + "|" +
                          std::to_string(d->capacity));
        for (const auto& c : dev->scsi_commands)
            EXPECT_EQ(c.via, refusal == 0 ? sim::ScsiVia::SgIo : sim::ScsiVia::SendCommand);
        EXPECT_EQ(dev->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kInq, kInq, kInq}));
        EXPECT_TRUE(mm.syslog_lines.empty());
        GObject_delete(as_gobject(d));
    }
    EXPECT_EQ(records[0], records[1]);
}

TEST_F(ScsiProbeTest, TextsComeFromTheirFieldsAsSent) {
    struct Case {
        const char* name;
        sim::ScsiSpec desc;
        const char* vendor;
        const char* serial;
    };
    // A 36-byte answer ends before the bytes the serial is taken from, which leaves it empty
    // without failing the probe. Control bytes are removed, not replaced: "AB", tab, "C", 0x7F and
    // three padding blanks shrink from eight characters to "ABC" and three blanks.
    const Case cases[] = {
        {"seven letters keep their blank", {.vendor = "SEAGATE"}, "SEAGATE ", "SIMSCSI0001"},
        {"36 bytes of INQUIRY leave no serial", {.vendor = "IBM", .inquiry_length = 36}, "IBM     ", ""},
        {"control bytes are dropped", {.vendor = "AB\tC\x7f", .serial = "S\x01N"}, "ABC   ", "SN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimMachine mm;
        sim::Installed g(mm);
        mm.add_node("/dev/sdb", sim::ScsiDisk::make(c.desc));
        SCSIDisk* d = scsiopen("/dev/sdb");
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->vendor, c.vendor);
        EXPECT_STREQ(d->serial, c.serial);
        GObject_delete(as_gobject(d));
    }
}

TEST_F(ScsiProbeTest, DeviceTypesAndQualifier) {
    struct Case {
        int type;
        int qualifier;
        const char* refusal;  // null: accepted
    };
    // Accepted are disks (0), write-once (4), CD/DVD (5) and optical memory (7). Qualifier 1 is
    // judged before the type, so an offline tape is reported as OFFLINE and not as a tape.
    // Qualifier 3 has no message of its own and falls to the type check with 0x1F.
    const Case cases[] = {
        {0, 0, nullptr},
        {4, 0, nullptr},
        {5, 0, nullptr},
        {7, 0, nullptr},
        {1, 0, "scsi:N(inquiry):/dev/sdb: Tapes not (yet) supported"},
        {2, 0, "scsi:N(inquiry):/dev/sdb: SCSI device type 0x2 not supported"},
        {3, 0, "scsi:N(inquiry):/dev/sdb: SCSI device type 0x3 not supported"},
        {6, 0, "scsi:N(inquiry):/dev/sdb: SCSI device type 0x6 not supported"},
        {8, 0, "scsi:N(inquiry):/dev/sdb: SCSI device type 0x8 not supported"},
        {0x1F, 0, "scsi:N(inquiry):/dev/sdb: SCSI device type 0x1f not supported"},
        {0, 1, "scsi:N(inquiry):/dev/sdb: SCSI device OFFLINE"},
        {1, 1, "scsi:N(inquiry):/dev/sdb: SCSI device OFFLINE"},
        {0x1F, 3, "scsi:N(inquiry):/dev/sdb: SCSI device type 0x1f not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " qualifier " << c.qualifier);
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::ScsiDisk::make({.type = c.type, .qualifier = c.qualifier});
        mm.add_node("/dev/sdb", dev);
        SCSIDisk* d = scsiopen("/dev/sdb");
        if (c.refusal == nullptr) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(dev->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kInq, kInq, kInq}));
            GObject_delete(as_gobject(d));
        } else {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(sim::logged(mm), Lines{c.refusal});
            // A refused type ends the probe inside the inquiry stage: no TEST UNIT READY is sent
            // to a device that will not be used.
            EXPECT_EQ(dev->opcodes(), Bytes(4, kInq));
        }
        EXPECT_EQ(mm.open_descriptors(), 0);
    }
}

TEST_F(ScsiProbeTest, InquiryStageGivesUpAfterFiveFailedAttempts) {
    add();
    disk->then(kInq, sim::Reply::normal(), 2);  // the open's two
    // Six failures are needed to use up five attempts, since the stage's first INQUIRY is sent
    // without its result being looked at. That gives six transport lines but five from the stage,
    // and with the two from the open eight INQUIRYs in all.
    disk->then(kInq, sim::Reply::ioctl_error(EIO), 6);
    Lines expect;
    for (int i = 0; i < 5; i++) {
        expect.push_back("scsilow:N(SCSILCmd_sisc):SG_IO failed (5)");
        if (i > 0)
            expect.push_back("scsi:N(inquiry):/dev/sda: scsi inquiry command failed");
    }
    expect.push_back("scsilow:N(SCSILCmd_sisc):SG_IO failed (5)");
    expect.push_back("scsi:N(inquiry):/dev/sda: scsi inquiry command failed");
    // The first of the stage is not judged: its failure shows only the transport's line.
    expect_refused(scsiopen("/dev/sda"), expect);
    EXPECT_EQ(disk->opcodes(), Bytes(8, kInq));
}

TEST_F(ScsiProbeTest, CheckConditionOnEveryCommandEndsAtTheBlockSize) {
    add({.vendor = "NOTSEEN"});
    // A CHECK CONDITION is an answer, not a failed attempt, so each stage goes on with the empty
    // data it has. Zeros read as device type 0, sense key 5 is neither a unit attention nor not
    // ready, and the probe is only stopped by a block size of 0.
    disk->always = sim::Reply::check(sim::kSenseIllegalRequest, 0x20);
    expect_refused(scsiopen("/dev/sda"), {"scsi:N(readcapacity):/dev/sda: bsize of 0 is not a power of 2"});
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap}));
}

TEST_F(ScsiProbeTest, UnitAttentionForeverSpendsFiveTestUnitReady) {
    add();
    // A unit attention is retried, because a real one is cleared by being reported. Five TEST UNIT
    // READYs are the limit, and START STOP UNIT is not tried for this sense key.
    disk->every[kTur] = sim::Reply::check(sim::kSenseUnitAttention, 0x29);
    expect_refused(scsiopen("/dev/sda"), {"scsi:N(spinup):/dev/sda: SCSI TEST_UNIT_READY command failed"});
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kTur, kTur, kTur, kTur}));
}

TEST_F(ScsiProbeTest, RefusedTestUnitReadyFiveTimes) {
    add();
    disk->every[kTur] = sim::Reply::ioctl_error(EIO);
    Lines expect(5, "scsilow:N(SCSILCmd_sisc):SG_IO failed (5)");
    expect.push_back("scsi:N(spinup):/dev/sda: SCSI TEST_UNIT_READY command failed");
    expect_refused(scsiopen("/dev/sda"), expect);
}

TEST_F(ScsiProbeTest, FifthTestUnitReadyStillCounts) {
    add();
    // Two unit attentions and two transport errors share one budget and use up four attempts. The
    // fifth gets the disk's normal answer and the probe goes on.
    disk->then(kTur, sim::Reply::check(sim::kSenseUnitAttention, 0x29), 2);
    disk->then(kTur, sim::Reply::ioctl_error(EIO), 2);
    SCSIDisk* d = scsiopen("/dev/sda");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kTur, kTur, kTur, kTur, kCap, kInq, kInq, kInq}));
    GObject_delete(as_gobject(d));
}

// These statuses bring no sense: the unit did not carry the command out.
constexpr std::uint8_t kNoSenseStatuses[] = {sim::kBusy, sim::kTaskSetFull, sim::kReservationConflict};

TEST_F(ScsiProbeTest, BusyTestUnitReadyIsAFailedAttempt) {
    for (std::uint8_t st : kNoSenseStatuses) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int(st));
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::ScsiDisk::make();
        // The request itself succeeds, so the transport logs nothing. The status still has to
        // count as a failure: without sense data to look at, a busy unit would otherwise pass for
        // a ready one.
        dev->every[kTur] = sim::Reply::without_sense(st);
        mm.add_node("/dev/sdb", dev);
        EXPECT_EQ(scsiopen("/dev/sdb"), nullptr);
        EXPECT_EQ(sim::logged(mm), Lines{"scsi:N(spinup):/dev/sdb: SCSI TEST_UNIT_READY command failed"});
        EXPECT_EQ(dev->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kTur, kTur, kTur, kTur}));
        EXPECT_EQ(mm.open_descriptors(), 0);
    }
}

TEST_F(ScsiProbeTest, UnitThatStopsBeingBusyIsProbed) {
    add();
    // Four busy answers leave one attempt, which succeeds. Failed attempts of this stage are not
    // logged one by one, so the syslog stays empty.
    disk->then(kTur, sim::Reply::without_sense(sim::kBusy), 2);
    disk->then(kTur, sim::Reply::without_sense(sim::kTaskSetFull), 2);
    SCSIDisk* d = scsiopen("/dev/sda");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kTur, kTur, kTur, kTur, kCap, kInq, kInq, kInq}));
    EXPECT_TRUE(m.syslog_lines.empty());
    GObject_delete(as_gobject(d));
}

TEST_F(ScsiProbeTest, BusyInquiryIsAFailedAttempt) {
    for (std::uint8_t st : kNoSenseStatuses) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int(st));
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::ScsiDisk::make();
        // Queued replies are used up before the standing one below applies. Three normal answers
        // carry the probe past the open and the unjudged INQUIRY, so the five that are judged all
        // find the unit busy.
        dev->then(kInq, sim::Reply::normal(), 3);  // the open's two and the stage's unjudged one
        dev->every[kInq] = sim::Reply::without_sense(st);
        mm.add_node("/dev/sdb", dev);
        EXPECT_EQ(scsiopen("/dev/sdb"), nullptr);
        EXPECT_EQ(sim::logged(mm), Lines(5, "scsi:N(inquiry):/dev/sdb: scsi inquiry command failed"));
        EXPECT_EQ(dev->opcodes(), Bytes(8, kInq));
        EXPECT_EQ(mm.open_descriptors(), 0);
    }
}

TEST_F(ScsiProbeTest, InquiryAnsweredAfterBusyAttemptsGivesTheTexts) {
    add({.vendor = "VENDOR", .product = "PRODUCT"});
    disk->then(kInq, sim::Reply::normal(), 3);
    // The texts must come from the fifth judged INQUIRY. Unlike the TEST UNIT READY stage, this
    // one logs each failed attempt, hence four lines although the probe succeeds.
    disk->then(kInq, sim::Reply::without_sense(sim::kBusy), 4);
    SCSIDisk* d = scsiopen("/dev/sda");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->vendor, "VENDOR  ");
    EXPECT_STREQ(d->product, "PRODUCT         ");
    EXPECT_EQ(sim::logged(m), Lines(4, "scsi:N(inquiry):/dev/sda: scsi inquiry command failed"));
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kInq, kInq, kInq, kInq, kTur, kCap, kInq, kInq, kInq}));
    GObject_delete(as_gobject(d));
}

TEST_F(ScsiProbeTest, StoppedDiskIsSpunUpOnceAndThenSized) {
    SCSIDisk* d = probe({.stopped = true});
    ASSERT_NE(d, nullptr);
    // START STOP UNIT is sent once and READ CAPACITY follows directly; readiness is not asked for
    // a second time. Byte 4 of the command holds the start bit.
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kStart, kCap, kInq, kInq, kInq}));
    EXPECT_EQ(disk->scsi_commands[5].cdb, Bytes({0x1B, 0, 0, 0, 0x01, 0}));
    EXPECT_EQ(sim::logged(m), Lines{"scsi:N(spinup):/dev/sda: spinning up disk"});
    GObject_delete(as_gobject(d));
}

TEST_F(ScsiProbeTest, StartStopOutcomeDecidesOnlyByTheTransport) {
    // Its sense data is not looked at: a CHECK CONDITION still goes on to READ CAPACITY.
    add();
    // This sense stands for every TEST UNIT READY, so a repeated check after the start would find
    // the disk not ready again. The list below shows a single one.
    disk->every[kTur] = sim::Reply::check(sim::kSenseNotReady, 0x04, 0x02);
    disk->then(kStart, sim::Reply::check(sim::kSenseNotReady, 0x04, 0x01));
    SCSIDisk* d = scsiopen("/dev/sda");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kStart, kCap, kInq, kInq, kInq}));
    GObject_delete(as_gobject(d));
}

TEST_F(ScsiProbeTest, RefusedStartStop) {
    add({.stopped = true});
    // Only a request that fails in the transport ends the spin-up. The notice is logged before the
    // command goes out, so it precedes the two failure lines.
    disk->every[kStart] = sim::Reply::ioctl_error(EIO);
    expect_refused(scsiopen("/dev/sda"), {"scsi:N(spinup):/dev/sda: spinning up disk",
                                          "scsilow:N(SCSILCmd_sisc):SG_IO failed (5)",
                                          "scsi:N(spinup):/dev/sda: SCSI START_STOP command failed"});
}

TEST_F(ScsiProbeTest, NotReadyWithFlagBitsIsNotSpunUp) {
    add();
    // Sense byte 2 carries flag bits above the four bits of the sense key. The whole byte is
    // compared, so 0x22 is not taken for not ready (0x02): no START STOP UNIT is sent and the disk
    // is sized as if it were ready.
    disk->every[kTur] = sim::Reply::check(0x22);
    SCSIDisk* d = scsiopen("/dev/sda");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kInq, kInq, kInq}));
    EXPECT_TRUE(m.syslog_lines.empty());
    GObject_delete(as_gobject(d));
}

TEST_F(ScsiProbeTest, RefusedReadCapacity) {
    add();
    // The transport reports the errno and the stage adds the command's name. One refusal is final
    // here, without the retries of the earlier stages.
    disk->every[kCap] = sim::Reply::ioctl_error(EIO);
    expect_refused(scsiopen("/dev/sda"), {"scsilow:N(SCSILCmd_sisc):SG_IO failed (5)",
                                          "scsi:N(readcapacity):/dev/sda: SCSI READ_CAPACITY command failed"});
}

TEST_F(ScsiProbeTest, BlockSizesAndCounts) {
    struct Case {
        std::uint64_t blocks;
        std::uint32_t bsize;
        bool accepted;
        std::int64_t bshift;
        std::uint64_t bmask;
        std::uint64_t nblocks;
        std::uint64_t capacity;
    };
    // With 0xFFFFFFFF blocks the last address is 0xFFFFFFFE, one short of the value that means
    // "too large", so the 10-byte command is enough. A block size of 1 is a power of two with
    // shift 0 and mask 0; 520 and 3 are not powers of two and end the probe.
    const Case cases[] = {
        {0xFFFFFFFFull, 512, true, 9, 511, 0xFFFFFFFFull, 0xFFFFFFFFull * 512},  // the largest READ CAPACITY(10) tells
        {0x30000000, 4096, true, 12, 4095, 0x30000000, 3ull << 40},
        {1000, 1, true, 0, 0, 1000, 1000},
        {1000, 4096, true, 12, 4095, 1000, 4096000},
        {1000, 520, false, 0, 0, 0, 0},
        {1000, 3, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks of " << c.bsize);
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::ScsiDisk::make({.blocks = c.blocks, .block_size = c.bsize});
        mm.add_node("/dev/sdb", dev);
        SCSIDisk* d = scsiopen("/dev/sdb");
        if (!c.accepted) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(sim::logged(mm), Lines{"scsi:N(readcapacity):/dev/sdb: bsize of " + std::to_string(c.bsize) +
                                             " is not a power of 2"});
            EXPECT_EQ(mm.open_descriptors(), 0);
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->bsize, c.bsize);
        EXPECT_EQ(d->bshift, c.bshift);
        EXPECT_EQ(d->bmask, c.bmask);
        EXPECT_EQ(d->nblocks, c.nblocks);
        EXPECT_EQ(d->capacity, c.capacity);
        EXPECT_EQ(dev->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kInq, kInq, kInq}));
        EXPECT_TRUE(mm.syslog_lines.empty());
        GObject_delete(as_gobject(d));
    }
}

// READ CAPACITY(10) answers 0xFFFFFFFF for every disk whose last address does not fit
// 32 bits; READ CAPACITY(16) then tells the size.
TEST_F(ScsiProbeTest, DisksBeyondReadCapacity10AreSizedByReadCapacity16) {
    struct Case {
        std::uint64_t blocks;
        std::uint32_t bsize;
        std::int64_t bshift;
        std::uint64_t capacity;
    };
    // 2^32 blocks is the smallest case: its true last address equals the overflow marker, so the
    // second command is needed to tell them apart. In the last row (2^55 - 1) * 512 = 2^64 - 512
    // just fits the 64-bit capacity.
    const Case cases[] = {
        {1ull << 32, 512, 9, 2199023255552ull},  // its last address is 0xFFFFFFFF itself
        {6442450944ull, 512, 9, 3ull << 40},
        {7814037168ull, 512, 9, 4000787030016ull},
        {5368709120ull, 4096, 12, 20ull << 40},
        {(1ull << 47) + 3, 65536, 16, ((1ull << 47) + 3) << 16},
        {(1ull << 55) - 1, 512, 9, ((1ull << 55) - 1) * 512},  // the largest byte count of 512-byte blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks of " << c.bsize);
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::ScsiDisk::make({.blocks = c.blocks, .block_size = c.bsize});
        mm.add_node("/dev/sdb", dev);
        SCSIDisk* d = scsiopen("/dev/sdb");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->nblocks, c.blocks);
        EXPECT_EQ(d->bsize, c.bsize);
        EXPECT_EQ(d->bshift, c.bshift);
        EXPECT_EQ(d->bmask, c.bsize - 1u);
        EXPECT_EQ(d->capacity, c.capacity);
        EXPECT_EQ(dev->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kCap16, kInq, kInq, kInq}));
        // Index 6 follows four INQUIRYs, TEST UNIT READY and READ CAPACITY(10). In the command,
        // 0x10 is the service action that makes 0x9E a READ CAPACITY(16), and byte 13 asks for the
        // 32 bytes that outlen provides.
        const auto& rc16 = dev->scsi_commands[6];
        EXPECT_EQ(rc16.cdb, Bytes({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}));
        EXPECT_EQ(rc16.outlen, 32u);
        EXPECT_EQ(rc16.inlen, 0u);
        EXPECT_TRUE(mm.syslog_lines.empty());
        GObject_delete(as_gobject(d));
        EXPECT_EQ(mm.open_descriptors(), 0);
    }
}

// A READ CAPACITY(16) answer of this last address and block length, the rest zero.
Bytes rc16_answer(std::uint64_t last_lba, std::uint32_t bsize, std::size_t sent = 32) {
    Bytes b(32, 0);
    // SCSI numbers are big-endian: the shift starts at 56 for byte 0 and falls by 8. The block
    // length follows the same way from 24, so 520 is stored as 00 00 02 08.
    for (int i = 0; i < 8; i++)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(last_lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++)
        b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(bsize >> (24 - 8 * i));
    // Cuts the finished answer to what the device is said to deliver. With 8 bytes the last
    // address arrives but the block length does not.
    b.resize(sent);
    return b;
}

// When READ CAPACITY(16) gives nothing usable, the disk keeps the size
// READ CAPACITY(10) allows and the probe says so.
TEST_F(ScsiProbeTest, UnusableReadCapacity16KeepsTheReadCapacity10Size) {
    const std::string kept = "scsi:N(readcapacity):/dev/sdb: READ CAPACITY(16) failed or answered nonsense, "
                             "size kept at 4294967296 blocks";
    const std::string refused = "scsilow:N(SCSILCmd_sisc):SG_IO failed (5)";
    struct Case {
        const char* name;
        sim::Reply reply;
        Lines lines;
    };
    // Each answer is refused for one reason. A last address of 0xFFFFFFFE contradicts the overflow
    // that led to this command. A last address of 2^55 - 1 means 2^55 blocks, and times 512 that
    // is 2^64 bytes. A last address of all ones plus one wraps to 0 blocks. Only the transport
    // failure adds a line of its own.
    const Case cases[] = {
        {"refused by the kernel", sim::Reply::ioctl_error(EIO), {refused, kept}},
        {"not known to the unit", sim::Reply::check(sim::kSenseIllegalRequest, 0x20), {kept}},
        {"busy", sim::Reply::without_sense(sim::kBusy), {kept}},
        {"block length 0", sim::Reply::data_in(rc16_answer(8000000000ull, 0)), {kept}},
        {"block length 520", sim::Reply::data_in(rc16_answer(8000000000ull, 520)), {kept}},
        {"last address within 32 bits", sim::Reply::data_in(rc16_answer(0xFFFFFFFEull, 512)), {kept}},
        {"capacity of 2^64 bytes", sim::Reply::data_in(rc16_answer((1ull << 55) - 1, 512)), {kept}},
        {"block count of 2^64", sim::Reply::data_in(rc16_answer(~0ull, 1)), {kept}},
        {"answer without its block length", sim::Reply::data_in(rc16_answer(8000000000ull, 512, 8)), {kept}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimMachine mm;
        sim::Installed g(mm);
        // The disk is larger than 32-bit addresses reach, so READ CAPACITY(10) answers 0xFFFFFFFF
        // and 512. The size kept is that address plus one, 2^32 blocks or 2199023255552 bytes,
        // whatever the second command says.
        auto dev = sim::ScsiDisk::make({.blocks = 8000000001ull, .block_size = 512});
        dev->every[kCap16] = c.reply;
        mm.add_node("/dev/sdb", dev);
        SCSIDisk* d = scsiopen("/dev/sdb");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->nblocks, 4294967296ull);
        EXPECT_EQ(d->bsize, 512u);
        EXPECT_EQ(d->capacity, 2199023255552ull);
        EXPECT_EQ(dev->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kCap16, kInq, kInq, kInq}));
        EXPECT_EQ(sim::logged(mm), c.lines);
        ASSERT_FALSE(mm.syslog_lines.empty());
        // Priority 3 is LOG_ERR in syslog terms. The reduced size is reported as an error although
        // the disk is accepted.
        EXPECT_EQ(mm.syslog_lines.back().priority, 3);
        GObject_delete(as_gobject(d));
    }
}

TEST(ScsiParse, AnswersAsBytes) {
    // The device sends the last address, and the parser turns it into a count. 0xFFFFFFFF + 1 has
    // to be computed in 64 bits; in 32 bits it would wrap to 0 blocks.
    const std::array<std::uint8_t, 8> rc{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
    EXPECT_EQ(parse_read_capacity10(rc).nblocks, 4294967296ull);
    EXPECT_EQ(parse_read_capacity10(rc).bsize, 512u);
    const std::array<std::uint8_t, 8> rc2{0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(parse_read_capacity10(rc2).nblocks, 0x01020305ull);
    EXPECT_EQ(parse_read_capacity10(rc2).bsize, 65536u);
    // Bytes 0-7 and 8-11 big-endian; what follows (protection, exponents) is not read.
    std::array<std::uint8_t, 32> rc16;
    // The bytes run from 0x81 to 0xA0, all different and with the top bit set, so a wrong order, a
    // wrong offset or a sign extension changes the result. The 16-byte parser returns the last
    // address itself, without adding one.
    for (std::size_t i = 0; i < rc16.size(); i++)
        rc16[i] = static_cast<std::uint8_t>(0x81 + i);
    EXPECT_EQ(parse_read_capacity16(rc16).last_lba, 0x8182838485868788ull);
    EXPECT_EQ(parse_read_capacity16(rc16).bsize, 0x898A8B8Cu);

    // The shift is the position of the highest set bit, with 0 for 0. Because 520 gives 9 just as
    // 512 does, the shift alone cannot tell whether a size is a power of two.
    for (auto [bsize, shift] : {std::pair<std::uint32_t, std::int64_t>{0, 0}, {1, 0}, {2, 1}, {512, 9}, {520, 9},
                                {0x80000000u, 31}, {0xFFFFFFFFu, 31}})
        EXPECT_EQ(block_shift(bsize), shift) << bsize;

    // Byte 0 of INQUIRY data has the qualifier in its upper three bits and the type in the lower
    // five: 0x20 is qualifier 1 with type 0, and 0x7F is qualifier 3 with type 0x1F.
    const std::array<std::uint8_t, 1> offline{0x20}, cd{0x05}, none{0x7F};
    EXPECT_EQ(inquiry_qualifier(offline), 1);
    EXPECT_EQ(inquiry_device_type(offline), 0);
    EXPECT_EQ(inquiry_device_type(cd), 5);
    EXPECT_EQ(inquiry_qualifier(none), 3);
    EXPECT_EQ(inquiry_device_type(none), 0x1F);
    std::vector<int> probed;
    for (int t = 0; t < 32; t++)
        if (scsi_type_probed(t))
            probed.push_back(t);
    EXPECT_EQ(probed, std::vector<int>({0, 4, 5, 7}));

    // The byte is returned with its flag bits, not reduced to the sense key.
    // NotReadyWithFlagBitsIsNotSpunUp depends on this.
    const std::array<std::uint8_t, 3> sense{0x70, 0x00, 0x22};
    EXPECT_EQ(sense_byte2(sense), 0x22);
}

// Vital product data pages as a disk sends them: header, then the body.
Bytes vpd(std::uint8_t page, const Bytes& body, int length = -1) {
    // A negative length stands for the body's real size. Other values let the header claim more or
    // less than is sent, which is how the tests check that parsers respect both limits.
    const int n = length < 0 ? static_cast<int>(body.size()) : length;
    Bytes b{0x00, page, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A designation descriptor: code set, association and type, length, value.
Bytes designator(std::uint8_t type, const Bytes& value, std::uint8_t association = 0, std::uint8_t code_set = 1) {
    // The association sits above the type in one byte, so a target port's NAA is 0x13 and a
    // logical unit's is 0x03. The value's length has one byte and must not exceed 255.
    Bytes b{code_set, static_cast<std::uint8_t>(association << 4 | type), 0, static_cast<std::uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(ScsiParse, SupportedVpdPages) {
    // A device that ignores the EVPD bit returns these bytes when asked for page 0x00. They must
    // not be read as a page list, or the probe would ask for pages the device does not have.
    const Bytes standard = sim::inquiry_data({});  // what a device that ignores EVPD sends back
    // A list counts only if it starts with 0x00, and it is read while its entries rise: in 00 83
    // 80 the last entry is ignored. Reading stops at the page length or at the end of the answer,
    // whichever comes first.
    struct Case {
        const char* what;
        Bytes answer;
        bool serial, ids;
    } cases[] = {
        {"both listed", vpd(0x00, {0x00, 0x80, 0x83, 0xB0}), true, true},
        {"only 0x83", vpd(0x00, {0x00, 0x83}), false, true},
        {"standard INQUIRY data instead", standard, false, false},
        {"a list that does not start at 0x00", vpd(0x00, {0x80, 0x83}), false, false},
        {"a list that falls is read up to the fall", vpd(0x00, {0x00, 0x83, 0x80}), false, true},
        {"entries past the page length", vpd(0x00, {0x00, 0x80, 0x83}, 2), true, false},
        {"a page length past the answer", vpd(0x00, {0x00, 0x80}, 200), true, false},
        {"another page", vpd(0x80, {0x00, 0x80, 0x83}), false, false},
        {"too short for a header", {0x00, 0x00, 0x00}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vpd_page_listed(c.answer, kVpdUnitSerial), c.serial) << c.what;
        EXPECT_EQ(vpd_page_listed(c.answer, kVpdDeviceId), c.ids) << c.what;
    }
}

TEST(ScsiParse, UnitSerialNumber) {
    // Blanks and NULs at the ends are taken off before the text is judged, so padding does not
    // force hex. If an unprintable byte remains, the whole serial is written in hex and not just
    // that byte: 41 42 01 43 for "AB", 0x01, "C".
    struct Case {
        const char* what;
        Bytes answer;
        std::string want;
    } cases[] = {
        {"blank-padded on both sides", vpd(0x80, text("   Z1X0ABCD    ")), "Z1X0ABCD"},
        {"inner blanks stay, NUL padding goes", vpd(0x80, cat({text("SN 42"), Bytes(5, 0)})), "SN 42"},
        {"a byte that is not printable: hex", vpd(0x80, text("AB\x01" "C")), "41420143"},
        {"bytes above 0x7E: hex", vpd(0x80, {0xC3, 0xA9}), "c3a9"},
        {"blanks only", vpd(0x80, text("        ")), ""},
        {"the page length bounds it", vpd(0x80, text("SERIALTAIL"), 6), "SERIAL"},
        {"a page length past the answer", vpd(0x80, text("SHORT"), 250), "SHORT"},
        {"another page", vpd(0x83, text("SERIAL")), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vpd_unit_serial(c.answer), c.want) << c.what;
}

TEST(ScsiParse, BestDesignatorOfTheLogicalUnit) {
    const Bytes naa{0x60, 0x05, 0x07, 0x68, 0x01, 0x80, 0x80, 0x1F, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A};
    const Bytes port_naa{0x50, 0x01, 0x43, 0x80, 0x00, 0x00, 0x00, 0x01};
    const Bytes eui{0x00, 0x25, 0x38, 0x5B, 0x71, 0xB0, 0x12, 0x34};
    const Bytes t10 = text("Linux   scsi_debug      2000");
    // Only designators of the logical unit (association 0) count, in the order NAA, EUI-64, SCSI
    // name string; T10 vendor and vendor-specific ones are not used. In the truncated page the
    // length 12 + 10 covers the EUI-64 descriptor (4 + 8 bytes) but only 6 of the 16 value bytes
    // of the NAA, so the EUI-64 is taken although NAA ranks higher.
    struct Case {
        const char* what;
        Bytes answer;
        std::string want;
    } cases[] = {
        {"NAA among T10 and port designators",
         vpd(0x83, cat({designator(1, t10, 0, 2), designator(3, port_naa, 1), designator(3, naa)})),
         "naa=6005076801808" "01f300000000000000a"},
        {"NAA before EUI-64 whatever their order", vpd(0x83, cat({designator(2, eui), designator(3, naa)})),
         "naa=600507680180801f300000000000000a"},
        {"EUI-64", vpd(0x83, designator(2, eui)), "eui64=0025385b71b01234"},
        {"SCSI name string, NUL-padded", vpd(0x83, designator(8, cat({text("iqn.2026-01.org.example:d1"), Bytes(2, 0)}), 0, 3)),
         "name=iqn.2026-01.org.example:d1"},
        {"only T10 vendor id and vendor-specific ones", vpd(0x83, cat({designator(1, t10, 0, 2), designator(0, text("drive-scsi0"), 0, 2)})), ""},
        {"only a target port's NAA", vpd(0x83, designator(3, port_naa, 1)), ""},
        {"a designator running past the page is not read",
         vpd(0x83, cat({designator(2, eui), designator(3, naa)}), 12 + 10), "eui64=0025385b71b01234"},
        {"an empty designator is passed over", vpd(0x83, cat({designator(3, {}), designator(2, eui)})),
         "eui64=0025385b71b01234"},
        {"no designators", vpd(0x83, {}), ""},
        {"another page", vpd(0x80, designator(3, naa)), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vpd_designator(c.answer), c.want) << c.what;

    // The designator already carries its own prefix, the serial gets one here, and the blank
    // between them appears only when both are present.
    EXPECT_EQ(scsi_unique_id("S1", "naa=5000"), "serial=S1 naa=5000");
    EXPECT_EQ(scsi_unique_id("S1", ""), "serial=S1");
    EXPECT_EQ(scsi_unique_id("", "naa=5000"), "naa=5000");
    EXPECT_EQ(scsi_unique_id("", ""), "");
}

// What the probe asks for and keeps; a disk without the pages gets "" and no line.
TEST_F(ScsiProbeTest, UniqueIdFromVitalProductData) {
    const sim::ScsiDesignator naa{3, {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78}};
    const sim::ScsiDesignator t10{1, text("SEAGATE ST373455LC 3LQ0ABCD"), 0, 2};
    struct Case {
        const char* what;
        sim::ScsiSpec desc;
        std::string want;
        // Three commands mean pages 0x00, 0x80 and 0x83. Two mean that 0x80 was not listed and was
        // skipped, and one that the page list itself gave nothing. "serial alone" still takes
        // three, because 0x83 is asked for before it is known to hold nothing useful.
        int vpd_commands;
    } cases[] = {
        {"serial and NAA", {.unit_serial = "3LQ0ABCD", .designators = {t10, naa}}, "serial=3LQ0ABCD naa=5000c50012345678", 3},
        {"serial alone", {.unit_serial = "3LQ0ABCD"}, "serial=3LQ0ABCD", 3},
        {"no page 0x80: not asked for", {.unit_serial = "", .designators = {naa}}, "naa=5000c50012345678", 2},
        {"only a T10 vendor id", {.unit_serial = "", .designators = {t10}}, "", 2},
        {"no vital product data", {.vpd = false}, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto dev = sim::ScsiDisk::make(c.desc);
        mm.add_node("/dev/sdb", dev);
        SCSIDisk* d = scsiopen("/dev/sdb");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->unique_id), c.want);
        EXPECT_STREQ(d->serial, "SIMSCSI0001");  // the inventory's serial stays INQUIRY's
        EXPECT_TRUE(mm.syslog_lines.empty());
        // The first six commands are those of identification and sizing. The count is asserted
        // because the loop below indexes past them.
        ASSERT_EQ(dev->scsi_commands.size(), 6u + c.vpd_commands);
        const Bytes pages{0x00, 0x80, 0x83};
        for (int i = 0; i < c.vpd_commands; i++) {
            const auto& cmd = dev->scsi_commands[6 + static_cast<std::size_t>(i)];
            // With two commands the second is for page 0x83, as 0x80 was left out; otherwise the
            // pages follow the order of the array.
            const std::uint8_t page = c.vpd_commands == 2 && i == 1 ? 0x83 : pages[static_cast<std::size_t>(i)];
            EXPECT_EQ(cmd.cdb, Bytes({0x12, 0x01, page, 0x00, 0xFF, 0x00}));
            EXPECT_EQ(cmd.outlen, 255u);
        }
        GObject_delete(as_gobject(d));
    }
}

TEST_F(ScsiProbeTest, DiskThatIgnoresEvpdGetsNoUniqueId) {
    // Standard INQUIRY data for every INQUIRY, whatever it asks for.
    add({.unit_serial = "NEVERSEEN"});
    // The standing reply also serves the four standard INQUIRYs, so the probe gets through. The
    // page request is then answered with the same data, no page is found listed, and the probe
    // asks for neither 0x80 nor 0x83.
    disk->every[kInq] = sim::Reply::data_in(sim::inquiry_data(disk->desc));
    SCSIDisk* d = scsiopen("/dev/sda");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->unique_id, "");
    EXPECT_EQ(disk->opcodes(), Bytes({kInq, kInq, kInq, kInq, kTur, kCap, kInq}));
    EXPECT_TRUE(m.syslog_lines.empty());
    GObject_delete(as_gobject(d));
}

// ------------------------------------------------------------------ block reads

class ScsiReadTest : public ScsiProbeTest {
protected:
    // The probe's own commands are dropped from the log, so tests count only what their reads
    // send. The record has to be assigned to d, since TearDown deletes that one.
    SCSIDisk* open(sim::ScsiSpec desc) {
        SCSIDisk* d = probe(std::move(desc));
        EXPECT_NE(d, nullptr);
        disk->scsi_commands.clear();
        return d;
    }
    // The simulated content depends on the absolute byte offset, so data read from a wrong block
    // does not match.
    static Bytes pattern(std::uint64_t from, std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; i++)
            b[i] = sim::ScsiDisk::byte_at(from + i);
        return b;
    }
    // Every command fits the pass-through.
    void expect_commands_fit() {
        for (const auto& c : disk->scsi_commands)
            EXPECT_LE(c.outlen, 4088u);
    }
    void TearDown() override {
        // Runs even when an assertion ended the test early, and d stays null if the open did not
        // succeed.
        if (d)
            GObject_delete(as_gobject(d));
        EXPECT_EQ(m.open_descriptors(), 0);
    }
    SCSIDisk* d = nullptr;
};

TEST_F(ScsiReadTest, ReadSixOrTenByAddressAndCount) {
    // Blocks of one byte make block number and byte offset the same and let 256 blocks fit one
    // command. READ(6) has 21 address bits and one count byte, so it serves up to block 0x1FFFFF
    // and 255 blocks; block 0x200000 or a count of 256 needs READ(10), with the address in bytes
    // 2-5 and the count in bytes 7-8.
    d = open({.blocks = 0x300000, .block_size = 1});
    struct Case {
        std::uint32_t block;
        std::uint32_t count;
        Bytes cdb;
    };
    const Case cases[] = {
        {0x1FFFFF, 255, {0x08, 0x1F, 0xFF, 0xFF, 0xFF, 0x00}},
        {0x200000, 1, {0x28, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {0, 256, {0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {0x012345, 3, {0x08, 0x01, 0x23, 0x45, 0x03, 0x00}},
    };
    for (const Case& c : cases) {
        disk->scsi_commands.clear();
        Bytes buf(c.count);
        EXPECT_EQ(scsiread(d, buf.data(), c.block, c.count), c.count);
        ASSERT_EQ(disk->scsi_commands.size(), 1u);
        EXPECT_EQ(disk->scsi_commands[0].cdb, c.cdb);
        EXPECT_EQ(buf, pattern(c.block, c.count));
    }
}

TEST_F(ScsiReadTest, CountIsLimitedAndCarriedInCommandsThatFit) {
    d = open({.blocks = 0x300000, .block_size = 1});
    Bytes buf(70000, 0xEE);
    // The count is cut to 65535 blocks, and the return value tells the caller so. Each command
    // carries at most 4088 bytes: 16 * 4088 + 127 = 65535. The byte after the last block read must
    // still hold the filler.
    EXPECT_EQ(scsiread(d, buf.data(), 10, 70000), 65535u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 65535), pattern(10, 65535));
    EXPECT_EQ(buf[65535], 0xEE);
    expect_commands_fit();
    EXPECT_EQ(disk->scsi_commands.size(), 17u);  // 16 of 4088 blocks and one of 127
}

TEST_F(ScsiReadTest, LargerReadOfWholeBlocksGoesAsSeveralCommands) {
    d = open({.blocks = 1000, .block_size = 512});
    Bytes buf(16 * 512);
    // Only whole blocks go into a command, and 4088 / 512 leaves 7. Sixteen blocks are therefore
    // read as 7, 7 and 2, starting at 100, 107 and 114.
    EXPECT_EQ(scsiread(d, buf.data(), 100, 16), 16u);
    EXPECT_EQ(buf, pattern(100 * 512, 16 * 512));
    ASSERT_EQ(disk->scsi_commands.size(), 3u);
    EXPECT_EQ(disk->scsi_commands[0].cdb, Bytes({0x08, 0, 0, 100, 7, 0}));
    EXPECT_EQ(disk->scsi_commands[1].cdb, Bytes({0x08, 0, 0, 107, 7, 0}));
    EXPECT_EQ(disk->scsi_commands[2].cdb, Bytes({0x08, 0, 0, 114, 2, 0}));
    expect_commands_fit();
}

TEST_F(ScsiReadTest, BlockTooLargeForOneCommandIsRefused) {
    d = open({.blocks = 100, .block_size = 8192});
    Bytes buf(3 * 8192);
    // A block of 8192 bytes can never fit 4088, so the read is refused before a command is sent.
    // The byte reads end at the same check, for whole blocks as well as for part of one, and each
    // of the three calls logs one line.
    EXPECT_EQ(scsiread(d, buf.data(), 0, 1), 0u);
    EXPECT_EQ(scsireadbytes(d, 0, buf.data(), 3 * 8192), 0);
    EXPECT_EQ(scsireadbytes(d, 100, buf.data(), 10), 0);
    EXPECT_TRUE(disk->scsi_commands.empty());
    const Lines lines = sim::logged(m);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines)
        EXPECT_EQ(l, "scsi:N(scsiread):/dev/sda: block size 8192 does not fit one command (4088 bytes)");
}

TEST_F(ScsiReadTest, FailedReadsAreLoggedWithTheirBlock) {
    d = open({.blocks = 1000, .block_size = 512});
    Bytes buf(512 * 20);
    // A refused request, a CHECK CONDITION (no data delivered), and a read beyond the end.
    disk->then(0x08, sim::Reply::ioctl_error(EIO));
    EXPECT_EQ(scsiread(d, buf.data(), 5, 1), 0u);
    disk->then(0x08, sim::Reply::check(0x03, 0x11));
    EXPECT_EQ(scsiread(d, buf.data(), 6, 1), 0u);
    // The result is 0 although the first seven blocks were read: scsiread does not report a
    // partial success. The log names the first block of the command that failed, 997, not block
    // 1000 where the disk ends.
    EXPECT_EQ(scsiread(d, buf.data(), 990, 20), 0u);  // 990-996 and 997-1003: the second fails
    EXPECT_EQ(sim::logged(m), Lines({"scsilow:N(SCSILCmd_sisc):SG_IO failed (5)",
                                     "scsi:N(scsiread):/dev/sda: read of sector 5 failed",
                                     "scsi:N(scsiread):/dev/sda: read of sector 6 failed",
                                     "scsi:N(scsiread):/dev/sda: read of sector 997 failed"}));
}

TEST_F(ScsiReadTest, ByteRangeWithinOneBlockGoesThroughBounce) {
    d = open({.blocks = 1000, .block_size = 512});
    Bytes buf(10, 0xEE);
    // Ten bytes are wanted but the disk delivers whole blocks. Block 0 is read into the bounce
    // buffer and the part from offset 100 is copied, since a direct read would write 512 bytes
    // into a buffer of ten.
    EXPECT_EQ(scsireadbytes(d, 100, buf.data(), 10), 10);
    EXPECT_EQ(buf, pattern(100, 10));
    ASSERT_EQ(disk->scsi_commands.size(), 1u);
    EXPECT_EQ(disk->scsi_commands[0].cdb, Bytes({0x08, 0, 0, 0, 1, 0}));

    disk->scsi_commands.clear();
    EXPECT_EQ(scsireadbytes(d, 0, buf.data(), 0), 0);
    EXPECT_TRUE(disk->scsi_commands.empty());
}

TEST_F(ScsiReadTest, ByteRangesDeliverWhatTheyAskFor) {
    d = open({.blocks = 1000, .block_size = 512});
    struct Case {
        std::uint64_t offset;
        int length;
    };
    // The ranges split differently into head, whole blocks and tail. 1000 + 70000 takes 24 bytes
    // to the next block border, 136 whole blocks and 344 bytes; 511 + 2 takes one byte from each
    // of two blocks; 3000 + 512 has a head of 72 and a tail of 440 with no whole block between.
    // The extra byte in the buffer shows a write past the end.
    for (Case c : {Case{1000, 70000}, Case{0, 32768}, Case{512, 40000}, Case{511, 2}, Case{3000, 512}}) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes at " << c.offset);
        disk->scsi_commands.clear();
        Bytes buf(static_cast<std::size_t>(c.length) + 1, 0xEE);
        EXPECT_EQ(scsireadbytes(d, c.offset, buf.data(), c.length), c.length);
        EXPECT_EQ(Bytes(buf.begin(), buf.end() - 1), pattern(c.offset, static_cast<std::size_t>(c.length)));
        EXPECT_EQ(buf.back(), 0xEE);
        expect_commands_fit();
    }
    EXPECT_TRUE(m.syslog_lines.empty());
}

TEST_F(ScsiReadTest, FailuresStopTheByteRangeWithWhatWasDelivered) {
    // The disk ends at byte 5120. Unlike scsiread, scsireadbytes returns the bytes delivered
    // before the failure. A range starting at 9 * 512 + 500 gets the last 12 bytes of block 9; the
    // whole blocks after it lie beyond the end, so the result is 12.
    d = open({.blocks = 10, .block_size = 512});
    Bytes buf(6000, 0xEE);
    // The tail block lies beyond the end: the whole blocks before it are delivered.
    EXPECT_EQ(scsireadbytes(d, 0, buf.data(), 10 * 512 + 10), 10 * 512);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5120), pattern(0, 5120));
    // A failing first block delivers nothing.
    EXPECT_EQ(scsireadbytes(d, 10 * 512 + 3, buf.data(), 10), 0);
    // A head block and then a failing middle.
    EXPECT_EQ(scsireadbytes(d, 9 * 512 + 500, buf.data(), 2000), 12);
}

}  // namespace

namespace {

// The informational exceptions page as disks send it, among other pages and
// after block descriptors.
TEST(ScsiSmartAnswers, InformationalExceptionsPageDecidesByDexcpt) {
    // The result is 1 for on, 0 for off and -1 when the page is not found. Byte 0 counts the bytes
    // after itself and byte 3 the block descriptors to skip. A page matches by its low six bits,
    // so 0x9C is page 0x1C with PS set, but 0x5C has the subpage bit and is passed over. Bit 0x08
    // in the page's third byte is DEXCPT, which switches SMART off.
    struct Case {
        const char* name;
        Bytes mode;
        int smart;
    };
    const Case cases[] = {
        {"scsi_debug as it starts", {15, 0, 0, 0, 0x1C, 0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"after sg_wr_mode", {15, 0, 0, 0, 0x1C, 0x0A, 0x10, 0x06, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
        {"parameters saveable (PS)", {15, 0, 0, 0, 0x9C, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"after a block descriptor", {23, 0, 0, 8, 0, 0, 0x10, 0, 0, 0, 2, 0, 0x1C, 0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0}, 0},
        {"after another page", {19, 0, 0, 0, 0x08, 0x02, 0x04, 0, 0x1C, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"a subpage of 0x1C is not the page", {19, 0, 0, 0, 0x5C, 0x01, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0}, -1},
        {"another page only", {7, 0, 0, 0, 0x08, 0x02, 0x00, 0}, -1},
        {"page cut off by the mode data length", {5, 0, 0, 0, 0x1C, 0x0A, 0x00, 0}, -1},
        {"nothing", {}, -1},
        {"header only", {3, 0, 0, 0}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ie_page_smart(c.mode), c.smart) << c.name;
}

TEST(ScsiSmartAnswers, IdentifyWordsTrustedOnlyWithTheirSignature) {
    struct Case {
        const char* name;
        std::uint16_t w82, w83, w85, w87;
        bool supported, enabled;
    };
    // Words 83 and 87 must have bits 15:14 equal to 01 before their neighbours count. Word 83
    // vouches for bit 0 of word 82 (supported), word 87 for bit 0 of word 85 (enabled). All ones
    // fails that signature, and a drive without support is never called enabled.
    const Case cases[] = {
        {"supported and enabled", 0x4001, 0x4000, 0x4001, 0x4000, true, true},
        {"supported, disabled", 0x4001, 0x4000, 0x4000, 0x4000, true, false},
        {"not supported", 0x4000, 0x4000, 0x4001, 0x4000, false, false},
        {"word 83 without signature", 0x4001, 0x0000, 0x4001, 0x4000, false, false},
        {"word 83 all ones", 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, false, false},
        {"word 87 without signature", 0x4001, 0x4000, 0x4001, 0x8000, true, false},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 512> id{};
        for (auto [n, v] : {std::pair{82, c.w82}, {83, c.w83}, {85, c.w85}, {87, c.w87}}) {
            id[static_cast<std::size_t>(2 * n)] = static_cast<std::uint8_t>(v);
            id[static_cast<std::size_t>(2 * n + 1)] = static_cast<std::uint8_t>(v >> 8);
        }
        const AtaSmart s = ata_identify_smart(id);
        EXPECT_EQ(s.supported, c.supported) << c.name;
        EXPECT_EQ(s.enabled, c.enabled) << c.name;
    }
}

// The commands as they go out: nothing that writes, nothing that changes a page.
TEST(ScsiSmartAnswers, AsksByModeSenseOrAtaIdentifyOnly) {
    use_syslog = 1;
    sim::SimMachine m;
    sim::Installed g(m);
    // Flag 0x10 leaves DEXCPT clear, so this disk answers On through its mode page. The second is
    // an ATA disk seen through an adapter and answers SatOn from its IDENTIFY words, without the
    // mode page.
    auto sas = sim::ScsiDisk::make({.ie_flags = 0x10});
    auto sat = sim::AtaDisk::make({.model = "SAT", .libata = true, .words = sim::smart_words(true, true),
                                   .behind_adapter = true});
    m.add_node("/dev/sda", sas);
    m.add_node("/dev/sdb", sat);
    for (const char* path : {"/dev/sda", "/dev/sdb"}) {
        SCSIDisk* d = scsiopen(path);
        ASSERT_NE(d, nullptr) << path;
        EXPECT_EQ(scsi_behind_ata(d), path == std::string("/dev/sdb"));
        const ScsiSmartAnswer a = scsi_smart(d);
        EXPECT_EQ(a.state, path == std::string("/dev/sda") ? ScsiSmart::On : ScsiSmart::SatOn) << path;
        EXPECT_EQ(a.why, "");
        GObject_delete(as_gobject(d));
    }
    // MODE SENSE(6) for page 0x1C with its current values. The 0x08 in byte 1 asks the device to
    // leave out block descriptors; the parser copes with them all the same.
    EXPECT_EQ(sas->scsi_commands.back().cdb, Bytes({0x1A, 0x08, 0x1C, 0x00, 252, 0x00}));
    EXPECT_EQ(sas->scsi_commands.back().outlen, 252u);
    // ATA PASS-THROUGH(16) around IDENTIFY DEVICE, whose opcode 0xEC is in byte 14. Byte 1 selects
    // PIO data-in, byte 2 a transfer from the device counted in blocks, and byte 6 one block,
    // which is the 512 bytes of outlen.
    EXPECT_EQ(sat->scsi_commands.back().cdb, Bytes({0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}));
    EXPECT_EQ(sat->scsi_commands.back().outlen, 512u);
    EXPECT_TRUE(m.syslog_lines.empty());
}

// Where the pass-through is refused, the informational exceptions page
// decides: scsi_debug lists page 0x89 and refuses ATA PASS-THROUGH, and an
// adapter may keep the page for its SATA disk.
TEST(ScsiSmartAnswers, RefusedPassThroughFallsBackToTheModePage) {
    use_syslog = 1;
    struct Case {
        std::optional<std::uint8_t> ie;
        ScsiSmart state;
        const char* why_has;
    };
    // Every disk here lists the ATA page, so the pass-through is tried first. If the mode page
    // then says SMART is on, that settles it, with state On and no reason given. If the page says
    // off or is missing, the state is SatRefused and the text carries both the refusal and what
    // the mode page told.
    const Case cases[] = {
        {0x10, ScsiSmart::On, nullptr},
        {0x08, ScsiSmart::SatRefused, "refused ATA PASS-THROUGH (status 0x02, sense key 0x5, ASC 0x20/0x00); as a "
                                      "SCSI disk: SMART is off (DEXCPT set in mode page 0x1C)"},
        {std::nullopt, ScsiSmart::SatRefused, "; as a SCSI disk: no informational exceptions mode page (0x1C)"},
    };
    for (const Case& c : cases) {
        sim::SimMachine m;
        sim::Installed g(m);
        auto disk = sim::ScsiDisk::make({.vendor = "Linux", .product = "scsi_debug", .ie_flags = c.ie, .ata_vpd = true});
        m.add_node("/dev/sda", disk);
        SCSIDisk* d = scsiopen("/dev/sda");
        ASSERT_NE(d, nullptr);
        const ScsiSmartAnswer a = scsi_smart(d);
        EXPECT_EQ(a.state, c.state);
        if (c.why_has == nullptr)
            EXPECT_EQ(a.why, "");
        else
            EXPECT_NE(a.why.find(c.why_has), std::string::npos) << a.why;
        const Bytes ops = disk->opcodes();
        // The order matters: the mode page is asked for only after the pass-through has been
        // refused.
        EXPECT_EQ(Bytes(ops.end() - 2, ops.end()), Bytes({0x85, 0x1A}));
        GObject_delete(as_gobject(d));
    }
}

// Vendor "ATA" alone, or page 0x89 alone, makes a SATA disk behind SCSI.
TEST(ScsiSmartAnswers, SataBehindScsiByVendorOrAtaInformationPage) {
    use_syslog = 1;
    struct Case {
        sim::ScsiSpec disk;
        bool sat;
    };
    // The vendor has to be "ATA" as a whole: "ATAX" merely begins with it and stays a SCSI disk.
    // Either sign is enough without the other.
    const Case cases[] = {
        {{.vendor = "ATA"}, true},
        {{.vendor = "SEAGATE", .ata_vpd = true}, true},
        {{.vendor = "ATAX"}, false},
        {{.vendor = "SEAGATE"}, false},
    };
    for (const Case& c : cases) {
        sim::SimMachine m;
        sim::Installed g(m);
        m.add_node("/dev/sda", sim::ScsiDisk::make(c.disk));
        SCSIDisk* d = scsiopen("/dev/sda");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(scsi_behind_ata(d), c.sat) << c.disk.vendor << " " << c.disk.ata_vpd;
        GObject_delete(as_gobject(d));
    }
}

}  // namespace
