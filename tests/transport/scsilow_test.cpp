// The SCSI pass-through: request layout, results, and the proving INQUIRY of
// SCSILOpen, through SG_IO and through the old ioctl where SG_IO is refused.
#include <array>
#include <cerrno>
#include <gtest/gtest.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "transport/scsilow.h"
#include "util/log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One way a command reaches the kernel.
struct Path {
    const char* name;
    int sg_io_refusal;           // 0: SG_IO is taken
    sim::ScsiVia via;
    const char* refused_line;    // for a command the kernel refuses with EIO
    std::size_t sense_bytes;     // of an 18-byte fixed sense, what reaches the caller
    std::vector<unsigned long> requests;  // the ioctls of one command
};

const Path kPaths[] = {
    {"SgIo", 0, sim::ScsiVia::SgIo, "scsilow:N(SCSILCmd_sisc):SG_IO failed (5)", 18, {SG_IO}},
    {"SendCommandWhereSgIoIsUnknown", ENOTTY, sim::ScsiVia::SendCommand,
     "scsilow:N(SCSILCmd_sisc):SCSI_IOCTL_SEND_COMMAND failed (5)", 16, {SG_IO, SCSI_IOCTL_SEND_COMMAND}},
    {"SendCommandWhereSgIoIsInvalid", EINVAL, sim::ScsiVia::SendCommand,
     "scsilow:N(SCSILCmd_sisc):SCSI_IOCTL_SEND_COMMAND failed (5)", 16, {SG_IO, SCSI_IOCTL_SEND_COMMAND}},
};

class ScsiLowTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        use_syslog = 1;
        disk->sg_io_refusal = GetParam().sg_io_refusal;
        m.add_node("/dev/sda", disk);
    }
    LowDev* open_dev() {
        LowDev* dev = SCSILOpen("/dev/sda");
        EXPECT_NE(dev, nullptr);
        disk->scsi_commands.clear();
        m.ioctls.clear();
        return dev;
    }
    sim::SimMachine m;
    sim::Installed guard{m};
    std::shared_ptr<sim::ScsiDisk> disk = sim::ScsiDisk::make({.blocks = 8192, .block_size = 1});
};

struct Group {
    std::uint8_t opcode;
    int length;
};

TEST_P(ScsiLowTest, CdbLengthFollowsTheGroupAndDataOutFollowsTheCdb) {
    const Group groups[] = {{0x12, 6}, {0x00, 6}, {0x1B, 6}, {0x08, 6}, {0x25, 10}, {0x28, 10}, {0x5A, 10},
                            {0x7F, 12}, {0x88, 16}, {0xA0, 12}, {0xC5, 10}, {0xFF, 10}};
    LowDev* dev = open_dev();
    for (const Group& g : groups) {
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(g.opcode));
        EXPECT_EQ(scsi_cdb_length(g.opcode), g.length);
        // The caller claims 16 bytes; only the group's length may go out.
        std::array<std::uint8_t, 16> cdb;
        cdb.fill(0xAA);
        cdb[0] = g.opcode;
        const Bytes out{1, 2, 3, 4};
        disk->scsi_commands.clear();
        disk->then(g.opcode, sim::Reply::check(sim::kSenseIllegalRequest));
        ASSERT_EQ(SCSILCmd_sisc(dev, cdb.data(), 16, out.data(), 4, nullptr, 0, nullptr, 0, nullptr), 0);
        ASSERT_EQ(disk->scsi_commands.size(), 1u);
        const auto& c = disk->scsi_commands[0];
        EXPECT_EQ(c.via, GetParam().via);
        EXPECT_EQ(c.cdb, Bytes(cdb.begin(), cdb.begin() + g.length));
        EXPECT_EQ(c.data_out, out);
        EXPECT_EQ(c.inlen, 4u);
        EXPECT_EQ(c.outlen, 0u);
    }
    GObject_delete(as_gobject(dev));
}

TEST_P(ScsiLowTest, ShortCdbIsPaddedAndLongCdbIsCut) {
    LowDev* dev = open_dev();
    // READ CAPACITY(10) given as 6 bytes: bytes 6 to 9 go out as zeros.
    const std::array<std::uint8_t, 10> rc{0x25, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    std::array<std::uint8_t, 8> answer{};
    ASSERT_EQ(SCSILCmd_sisc(dev, rc.data(), 6, nullptr, 0, answer.data(), 8, nullptr, 0, nullptr), 0);
    // TEST UNIT READY given as 10 bytes: 6 go out, data-out right after them.
    const std::array<std::uint8_t, 10> tur{0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    const Bytes out{9, 8};
    ASSERT_EQ(SCSILCmd_sisc(dev, tur.data(), 10, out.data(), 2, nullptr, 0, nullptr, 0, nullptr), 0);

    ASSERT_EQ(disk->scsi_commands.size(), 2u);
    EXPECT_EQ(disk->scsi_commands[0].cdb, Bytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer, (std::array<std::uint8_t, 8>{0, 0, 0x1F, 0xFF, 0, 0, 0, 1}));
    EXPECT_EQ(disk->scsi_commands[1].cdb, Bytes(6, 0));
    EXPECT_EQ(disk->scsi_commands[1].data_out, out);
    GObject_delete(as_gobject(dev));
}

TEST_P(ScsiLowTest, GoodCompletionFillsDataInOnly) {
    LowDev* dev = open_dev();
    const std::array<std::uint8_t, 6> inquiry{0x12, 0, 0, 0, 36, 0};
    Bytes in(64, 0xEE), sense(32, 0xEE);
    std::int32_t status = -7;
    ASSERT_EQ(SCSILCmd_sisc(dev, inquiry.data(), 6, nullptr, 0, in.data(), 64, sense.data(), 32, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(disk->scsi_commands.at(0).outlen, 64u);
    Bytes expect = sim::inquiry_data(disk->desc);
    expect.resize(36);
    expect.resize(64, 0);  // beyond what the device sent the kernel hands back zeros
    EXPECT_EQ(in, expect);
    EXPECT_EQ(sense, Bytes(32, 0xEE));
    GObject_delete(as_gobject(dev));
}

TEST_P(ScsiLowTest, CheckConditionReturnsZeroWithSenseAndStatus) {
    LowDev* dev = open_dev();
    const std::array<std::uint8_t, 6> tur{};
    disk->then(0x00, sim::Reply::check(sim::kSenseUnitAttention, 0x29), 2);

    Bytes in(16, 0xEE), sense(32, 0xEE);
    std::int32_t status = -7;
    ASSERT_EQ(SCSILCmd_sisc(dev, tur.data(), 6, nullptr, 0, in.data(), 16, sense.data(), 32, &status), 0);
    EXPECT_GT(status, 0);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], sim::kSenseUnitAttention);
    EXPECT_EQ(sense[7], 10);
    EXPECT_EQ(sense[12], 0x29);
    const auto n = static_cast<std::ptrdiff_t>(GetParam().sense_bytes);
    EXPECT_EQ(Bytes(sense.begin() + n, sense.end()), Bytes(32 - GetParam().sense_bytes, 0xEE))
        << "only what the kernel passed back is sense";
    EXPECT_NE(sense[n - 1], 0xEE);
    EXPECT_EQ(in, Bytes(16, 0xEE)) << "data-in must keep its contents";

    // Without a sense buffer nothing at all is copied.
    ASSERT_EQ(SCSILCmd_sisc(dev, tur.data(), 6, nullptr, 0, in.data(), 16, nullptr, 0, nullptr), 0);
    EXPECT_EQ(in, Bytes(16, 0xEE));
    EXPECT_TRUE(m.syslog_lines.empty());
    GObject_delete(as_gobject(dev));
}

// BUSY, TASK SET FULL and RESERVATION CONFLICT bring no sense, nor does a CHECK
// CONDITION whose sense never arrived: the request then still holds the CDB,
// which must not reach the caller as sense.
TEST_P(ScsiLowTest, StatusWithoutSenseLeavesTheSenseBufferAlone) {
    LowDev* dev = open_dev();
    // UNIT ATTENTION's key in byte 2 and a sense-like first byte: nothing of it may pass.
    const std::array<std::uint8_t, 6> inquiry{0x12, 0x00, sim::kSenseUnitAttention, 0x00, 36, 0x00};
    for (std::uint8_t st : {sim::kBusy, sim::kTaskSetFull, sim::kReservationConflict, sim::kCheckCondition}) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int(st));
        disk->then(0x12, sim::Reply::without_sense(st));
        Bytes in(64, 0xEE), sense(32, 0xEE);
        std::int32_t status = -7;
        ASSERT_EQ(SCSILCmd_sisc(dev, inquiry.data(), 6, nullptr, 0, in.data(), 64, sense.data(), 32, &status), 0);
        EXPECT_EQ(status, st);
        EXPECT_EQ(sense, Bytes(32, 0xEE));
        EXPECT_EQ(in, Bytes(64, 0xEE));
    }
    EXPECT_TRUE(m.syslog_lines.empty());
    GObject_delete(as_gobject(dev));
}

TEST(ScsiLowSense, LengthAsTheKernelPassesItBack) {
    struct Case {
        int result;
        std::uint8_t first;
        std::uint8_t additional;  // byte 7
        int length;
    };
    const Case cases[] = {
        {0x02, 0x70, 10, 16},  {0x02, 0x71, 4, 12},  {0x02, 0x72, 0, 8},    {0x02, 0x73, 0xFF, 16},
        {0x02, 0xF0, 10, 16},  // VALID bit set
        {0x02, 0x00, 10, 0},   {0x02, 0x12, 10, 0},  {0x02, 0x74, 10, 0},   {0x02, 0x7F, 10, 0},
        {0x08, 0x70, 10, 0},   {0x28, 0x70, 10, 0},  {0x18, 0x70, 10, 0},   {0x00, 0x70, 10, 0},
    };
    for (const Case& c : cases) {
        const std::array<std::uint8_t, 18> area{c.first, 0x00, 0x06, 0, 0, 0, 0, c.additional};
        EXPECT_EQ(scsi_sense_length(c.result, area), c.length)
            << "result 0x" << std::hex << c.result << ", byte 0 0x" << int(c.first) << ", byte 7 0x"
            << int(c.additional);
    }
    // Never more than the area holds, whatever the additional length says.
    const std::array<std::uint8_t, 10> short_area{0x70, 0x00, 0x06, 0, 0, 0, 0, 0x0A};
    EXPECT_EQ(scsi_sense_length(0x02, short_area), 10);
}

TEST_P(ScsiLowTest, RefusedRequestLogsErrnoAndLeavesStatus) {
    LowDev* dev = open_dev();
    disk->always = sim::Reply::ioctl_error(EIO);
    const std::array<std::uint8_t, 6> tur{};
    std::int32_t status = 1234;
    Bytes sense(8, 0xEE);
    EXPECT_EQ(SCSILCmd_sisc(dev, tur.data(), 6, nullptr, 0, nullptr, 0, sense.data(), 8, &status), -1);
    EXPECT_EQ(status, 1234);
    EXPECT_EQ(sense, Bytes(8, 0xEE));
    EXPECT_EQ(sim::logged(m), std::vector<std::string>{GetParam().refused_line});
    std::vector<unsigned long> requests;
    for (const auto& [path, request] : m.ioctls)
        requests.push_back(request);
    EXPECT_EQ(requests, GetParam().requests);
    GObject_delete(as_gobject(dev));
}

struct Fit {
    const char* name;
    std::uint8_t opcode;
    int in_len;
    int out_len;
    bool carried;
};

// The request holds 4088 bytes after its header; the kernel must never be offered more.
TEST_P(ScsiLowTest, RequestsThatDoNotFitAreRefusedBeforeTheKernel) {
    const Fit fits[] = {
        {"data-in fills the area", 0x28, 4088, 0, true},
        {"data-in one byte over", 0x28, 4089, 0, false},
        {"data-out fills the area after a 6-byte CDB", 0x00, 0, 4082, true},
        {"data-out one byte over after a 6-byte CDB", 0x00, 0, 4083, false},
        {"data-out fills the area after a 10-byte CDB", 0x2A, 0, 4078, true},
        {"data-out one byte over after a 10-byte CDB", 0x2A, 0, 4079, false},
        {"data-out one byte over after a 16-byte CDB", 0x88, 0, 4073, false},
        {"negative data-in", 0x28, -1, 0, false},
    };
    LowDev* dev = open_dev();
    for (const Fit& f : fits) {
        SCOPED_TRACE(f.name);
        m.syslog_lines.clear();
        m.ioctls.clear();
        disk->scsi_commands.clear();
        // READ(10) of 4088 one-byte blocks from block 0, or a command carrying data-out.
        std::array<std::uint8_t, 16> cdb{f.opcode};
        if (f.opcode == 0x28) {
            cdb[7] = 4088 >> 8;
            cdb[8] = 4088 & 0xFF;
        }
        Bytes in(4096, 0xEE);
        Bytes out(4096);
        for (std::size_t i = 0; i < out.size(); i++)
            out[i] = static_cast<std::uint8_t>(i * 7);
        int r = SCSILCmd_sisc(dev, cdb.data(), 16, out.data(), f.out_len, in.data(), f.in_len, nullptr, 0, nullptr);
        if (f.carried) {
            EXPECT_EQ(r, 0);
            ASSERT_EQ(disk->scsi_commands.size(), 1u);
            EXPECT_EQ(disk->scsi_commands[0].data_out, Bytes(out.begin(), out.begin() + f.out_len));
            for (int i = 0; i < f.in_len; i++)
                ASSERT_EQ(in[i], sim::ScsiDisk::byte_at(i)) << "byte " << i;
            EXPECT_EQ(in[4088], 0xEE);
            EXPECT_TRUE(m.syslog_lines.empty());
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(m.ioctls.empty()) << "neither SG_IO nor the old ioctl may be offered it";
            auto lines = sim::logged(m);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("scsilow:N(SCSILCmd_sisc):request does not fit: ", 0), 0u) << lines[0];
            EXPECT_EQ(m.syslog_lines[0].priority, 3);
        }
    }
    GObject_delete(as_gobject(dev));
}

TEST_P(ScsiLowTest, OpenProvesThePassThroughWithTwoInquiries) {
    LowDev* dev = SCSILOpen("/dev/sda");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->kind, LOWDEV_DIRECT);
    EXPECT_EQ(dev->cmd.scsi, SCSILCmd_sisc);
    ASSERT_EQ(disk->scsi_commands.size(), 2u);
    for (const auto& c : disk->scsi_commands) {
        EXPECT_EQ(c.cdb, Bytes({0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}));
        EXPECT_EQ(c.outlen, 256u);
        EXPECT_EQ(c.inlen, 0u);
    }
    EXPECT_TRUE(m.syslog_lines.empty());
    GObject_delete(as_gobject(dev));
}

// The open proves the pass-through only; the INQUIRY's outcome is judged by the probe.
TEST_P(ScsiLowTest, OpenPassesWhateverStatusInquiryEndsWith) {
    for (const sim::Reply& r :
         {sim::Reply::check(sim::kSenseIllegalRequest, 0x20), sim::Reply::without_sense(sim::kBusy)}) {
        disk->always = r;
        disk->scsi_commands.clear();
        LowDev* dev = SCSILOpen("/dev/sda");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(disk->scsi_commands.size(), 2u);
        GObject_delete(as_gobject(dev));
    }
    EXPECT_TRUE(m.syslog_lines.empty());
}

TEST_P(ScsiLowTest, OpenAcceptedOnTheFifthAttempt) {
    disk->then(0x12, sim::Reply::ioctl_error(EIO), 5);  // the unexamined one and four attempts
    LowDev* dev = SCSILOpen("/dev/sda");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(disk->scsi_commands.size(), 6u);
    int failed = 0;
    for (const auto& l : sim::logged(m))
        failed += l == "scsilow:N(SCSILOpen):/dev/sda: scsi inquiry command failed";
    EXPECT_EQ(failed, 4);
    EXPECT_EQ(sim::logged(m).size(), 9u);
    EXPECT_EQ(m.open_descriptors(), 1);
    GObject_delete(as_gobject(dev));
}

INSTANTIATE_TEST_SUITE_P(Paths, ScsiLowTest, ::testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<Path>& i) { return std::string(i.param.name); });

// A node that refuses everything: EINVAL and ENOTTY send each command on to the
// old ioctl, whose line is logged; any other refusal is SG_IO's own.
TEST(ScsiLowOpen, NodeThatRefusesEveryRequestIsGivenUp) {
    struct Case {
        int err;
        const char* refused;
        int calls;
    };
    const Case cases[] = {
        {EINVAL, "scsilow:N(SCSILCmd_sisc):SCSI_IOCTL_SEND_COMMAND failed (22)", 12},
        {ENOTTY, "scsilow:N(SCSILCmd_sisc):SCSI_IOCTL_SEND_COMMAND failed (25)", 12},
        {EPERM, "scsilow:N(SCSILCmd_sisc):SG_IO failed (1)", 6},
        {ENXIO, "scsilow:N(SCSILCmd_sisc):SG_IO failed (6)", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        use_syslog = 1;
        sim::SimMachine m;
        sim::Installed guard(m);
        auto node = std::make_shared<sim::RefusingNode>(c.err);
        m.add_node("/dev/sdc", node);

        EXPECT_EQ(SCSILOpen("/dev/sdc"), nullptr);
        std::vector<std::string> expect{c.refused};
        for (int i = 0; i < 5; i++) {
            expect.push_back(c.refused);
            expect.push_back("scsilow:N(SCSILOpen):/dev/sdc: scsi inquiry command failed");
        }
        expect.push_back("scsilow:N(SCSILOpen):Failed to find any SCSI api on device /dev/sdc");
        EXPECT_EQ(sim::logged(m), expect);
        EXPECT_EQ(node->calls, c.calls);
        EXPECT_EQ(m.open_descriptors(), 0);
    }
}

class ScsiLowSgIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_syslog = 1;
        m.add_node("/dev/sda", disk);
        dev = SCSILOpen("/dev/sda");
        ASSERT_NE(dev, nullptr);
        disk->scsi_commands.clear();
    }
    void TearDown() override { GObject_delete(as_gobject(dev)); }
    sim::SimMachine m;
    sim::Installed guard{m};
    std::shared_ptr<sim::ScsiDisk> disk = sim::ScsiDisk::make({.blocks = 8192, .block_size = 1});
    LowDev* dev = nullptr;
};

// The direction follows the buffers given; every command gets the old ioctl's
// minute rather than the block layer's default.
TEST_F(ScsiLowSgIoTest, DirectionAndTimeoutFollowTheCommand) {
    const std::array<std::uint8_t, 6> tur{};
    const std::array<std::uint8_t, 6> inquiry{0x12, 0, 0, 0, 36, 0};
    const Bytes out{1, 2, 3};
    Bytes in(36);
    ASSERT_EQ(SCSILCmd_sisc(dev, tur.data(), 6, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(SCSILCmd_sisc(dev, inquiry.data(), 6, nullptr, 0, in.data(), 36, nullptr, 0, nullptr), 0);
    ASSERT_EQ(SCSILCmd_sisc(dev, tur.data(), 6, out.data(), 3, nullptr, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(disk->scsi_commands.size(), 3u);
    const int directions[] = {SG_DXFER_NONE, SG_DXFER_FROM_DEV, SG_DXFER_TO_DEV};
    const std::uint32_t outlens[] = {0, 36, 0};
    for (std::size_t i = 0; i < 3; i++) {
        const auto& c = disk->scsi_commands[i];
        EXPECT_EQ(c.via, sim::ScsiVia::SgIo);
        EXPECT_EQ(c.direction, directions[i]) << i;
        EXPECT_EQ(c.outlen, outlens[i]) << i;
        EXPECT_EQ(c.timeout_ms, 60000u);
    }
    EXPECT_EQ(disk->scsi_commands[2].data_out, out);
    EXPECT_TRUE(m.syslog_lines.empty());
}

// GOOD status with an error of the host adapter: the command never reached the
// unit, so the caller must not take the zeros for an answer.
TEST_F(ScsiLowSgIoTest, HostAdapterErrorIsAFailedCommand) {
    disk->then(0x12, sim::Reply::host_error(0x01));  // DID_NO_CONNECT
    const std::array<std::uint8_t, 6> inquiry{0x12, 0, 0, 0, 36, 0};
    Bytes in(36, 0xEE), sense(32, 0xEE);
    std::int32_t status = 1234;
    EXPECT_EQ(SCSILCmd_sisc(dev, inquiry.data(), 6, nullptr, 0, in.data(), 36, sense.data(), 32, &status), -1);
    EXPECT_EQ(status, 1234);
    EXPECT_EQ(in, Bytes(36, 0xEE));
    EXPECT_EQ(sense, Bytes(32, 0xEE));
    EXPECT_EQ(sim::logged(m), std::vector<std::string>{"scsilow:N(SCSILCmd_sisc):SG_IO failed (host status 0x01)"});
}

// The unit's own status beside a host byte, as the kernel reports TASK SET FULL
// (with DID_ABORT): carried out, the status for the caller to judge.
TEST_F(ScsiLowSgIoTest, UnitStatusBesideAHostByteIsTheCallersToJudge) {
    disk->then(0x00, sim::Reply::host_error(0x05, sim::kTaskSetFull));
    const std::array<std::uint8_t, 6> tur{};
    Bytes sense(32, 0xEE);
    std::int32_t status = 1234;
    EXPECT_EQ(SCSILCmd_sisc(dev, tur.data(), 6, nullptr, 0, nullptr, 0, sense.data(), 32, &status), 0);
    EXPECT_EQ(status, sim::kTaskSetFull);
    EXPECT_EQ(sense, Bytes(32, 0xEE));
    EXPECT_TRUE(m.syslog_lines.empty());
}

}  // namespace
