// The three 3ware pass-through paths over one packet builder.
#include <array>
#include <gtest/gtest.h>
#include <scsi/scsi_ioctl.h>
#include <vector>

#include "sim/devices.h"
#include "transport/twarelow.h"
#include "util/log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Packet = std::array<std::uint8_t, 20>;

// The packet expected for an IDENTIFY DEVICE on port 3, with the port in byte 3. Byte 1 is as the
// builder leaves it; the path tests replace it with the path's own size_byte.
const Packet kPort3{0xB1, 0x07, 0xFF, 0x03, 0x00, 0x01, 0x0D, 0x00, 0x00, 0x00,
                    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEC};

TEST(SetupPassthru, IdentifyPacketForAPort) {
    use_syslog = 1;
    Packet p{};
    std::int32_t data_in = 0;
    ASSERT_EQ(setup_passthru(p.data(), 3, ATA_IDENTIFY_DEVICE, &data_in), 0);
    EXPECT_EQ(p, kPort3);
    // The builder adds one to data_in for a command that returns data and does not set it, so it
    // goes from 0 to 1 here and to 2 after the second call. Callers have to start it at zero.
    EXPECT_EQ(data_in, 1);

    // Only the low four bits of the port go out.
    Packet q{};
    // 17 is 0x11, and its low four bits are 1.
    ASSERT_EQ(setup_passthru(q.data(), 17, ATA_IDENTIFY_DEVICE, &data_in), 0);
    EXPECT_EQ(q[3], 0x01);
    EXPECT_EQ(data_in, 2);
}

// Both codes give -1 and leave data_in at 0, but only the unknown one is logged; the packet
// identify is refused without a line.
TEST(SetupPassthru, CodesItCannotCarry) {
    use_syslog = 1;
    sim::SimMachine m;
    sim::Installed guard(m);
    Packet p{};
    std::int32_t data_in = 0;
    EXPECT_EQ(setup_passthru(p.data(), 3, ATA_IDENTIFY_PACKET_DEVICE, &data_in), -1);
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_EQ(setup_passthru(p.data(), 3, 5, &data_in), -1);
    EXPECT_EQ(sim::logged(m), std::vector<std::string>{"twarelow:N(setup_passthru):unknown command 5"});
    EXPECT_EQ(data_in, 0);
}

// One way to a controller, and where its request block keeps things.
struct Path {
    const char* name;
    sim::TwareFamily family;
    // Chooses the simulated node: the controller's SCSI node if true, its character node if false.
    bool via_sd;
    LowDev* (*open)(const char*, std::int32_t);
    unsigned long request;
    // Offset of the 20-byte packet from the start of the request block, so the sd packet fills
    // bytes 31 to 50.
    int packet_at;
    // Byte 1 of the packet as it goes out on this path: 7 on sd and twe, 8 on twa.
    std::uint8_t size_byte;
    std::vector<std::pair<int, Bytes>> fixed;  // non-zero bytes before the data, besides the packet
    int length;                                // bytes of the block the driver takes
    // True where the command's status bytes are examined afterwards. The refusal test also uses it
    // to pick the path that logs.
    bool status_tested;
};

// The lengths add up to 536 bytes for sd, 1536 for twe and 2048 for twa, the last 512 in each
// being the data sector.
const Path kPaths[] = {
    {"sd", sim::TwareFamily::Twa, true, TWARE_open_sd, SCSI_IOCTL_SEND_COMMAND, 31, 7,
     {{0, {0x00, 0x02, 0x00, 0x00}}, {4, {0x00, 0x02, 0x00, 0x00}}, {8, {0x80}}, {24, {0x1E}}}, 8 + 16 + 512, false},
    {"twe", sim::TwareFamily::Twe, false, TWARE_open_twe, kTwCmdPacketWithData, 512, 7,
     {{0, {0x00, 0x02, 0x00, 0x00}}}, 1024 + 512, false},
    {"twa", sim::TwareFamily::Twa, false, TWARE_open_9k, kTwIoctlFirmwarePassThrough, 640, 8,
     {{0, {0x08, 0x01, 0x00, 0x00}}, {20, {0x00, 0x02, 0x00, 0x00}}}, 1536 + 512, true},
};

class TwarePathTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override { use_syslog = 1; }
    // The family always comes from the parameter, so a test describes only units and faults. The
    // controller is kept in ctl for later checks. A null device is reported with EXPECT because
    // the ASSERT macros cannot be used in a function that returns a value.
    LowDev* open(sim::TwareSpec desc, int port) {
        desc.family = GetParam().family;
        ctl = sim::TwareController::make(std::move(desc));
        m.add_node("/dev/node", GetParam().via_sd ? ctl->scsi_node() : ctl->char_node());
        LowDev* dev = GetParam().open("/dev/node", port);
        EXPECT_NE(dev, nullptr);
        return dev;
    }
    sim::SimMachine m;
    sim::Installed guard{m};
    std::shared_ptr<sim::TwareController> ctl;
    const sim::AtaSpec unit{.model = "UNIT THREE", .serial = "U3", .firmware = "FW3", .sectors = 490234752};
};

TEST_P(TwarePathTest, RequestBlockCarriesThePacketAndFixedFields) {
    const Path& p = GetParam();
    LowDev* dev = open({.units = {{3, unit}}}, 3);
    EXPECT_EQ(dev->kind, LOWDEV_3WARE);
    std::array<std::uint8_t, 512> id{};
    ASSERT_EQ(dev->cmd.ata(dev, ATA_IDENTIFY_DEVICE, id.data(), 512), 0);
    EXPECT_EQ(id, sim::identify_data(unit));

    // Nothing was cleared after the open, so a count of one also shows that opening sends no
    // request of its own.
    ASSERT_EQ(m.ioctls.size(), 1u);
    EXPECT_EQ(m.ioctls[0].second, p.request);
    ASSERT_EQ(ctl->commands.size(), 1u);
    const sim::TwCommand& c = ctl->commands[0];
    Packet expect = kPort3;
    expect[1] = p.size_byte;
    EXPECT_EQ(c.packet, expect);

    // The whole block as the driver took it: the fixed fields, the packet, zeros elsewhere.
    Bytes block(static_cast<std::size_t>(p.length), 0);
    for (const auto& [at, bytes] : p.fixed)
        std::copy(bytes.begin(), bytes.end(), block.begin() + at);
    // The packet is laid over the zeros and fixed fields, and the comparison then covers the full
    // block, so a stray non-zero byte anywhere fails the test.
    std::copy(expect.begin(), expect.end(), block.begin() + p.packet_at);
    EXPECT_EQ(c.request, block);
    GObject_delete(as_gobject(dev));
    EXPECT_EQ(m.open_descriptors(), 0);
}

// Port 17 is opened but the only unit sits on port 1, so the identify data can match only if the
// number was reduced to its low four bits.
TEST_P(TwarePathTest, HighPortNumbersGoOutAsTheirLowFourBits) {
    LowDev* dev = open({.units = {{1, unit}}}, 17);
    std::array<std::uint8_t, 512> id{};
    ASSERT_EQ(dev->cmd.ata(dev, ATA_IDENTIFY_DEVICE, id.data(), 512), 0);
    EXPECT_EQ(ctl->commands.at(0).port(), 1);
    EXPECT_EQ(id, sim::identify_data(unit));
    GObject_delete(as_gobject(dev));
}

// A length of 100 leaves the other 3996 bytes at 0xEE; a length of 4096 still copies only 512 and
// leaves 3584.
TEST_P(TwarePathTest, CopiesAtMostOneSector) {
    LowDev* dev = open({.units = {{3, unit}}}, 3);
    const auto id = sim::identify_data(unit);
    for (int length : {100, 4096}) {
        Bytes buf(4096, 0xEE);
        ASSERT_EQ(dev->cmd.ata(dev, ATA_IDENTIFY_DEVICE, buf.data(), length), 0);
        const int copied = std::min(length, 512);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + copied, id.begin())) << length;
        EXPECT_EQ(Bytes(buf.begin() + copied, buf.end()), Bytes(4096 - copied, 0xEE)) << length;
    }
    GObject_delete(as_gobject(dev));
}

// The log line carries the builder's name: the command function stops when setup_passthru returns
// -1, before any ioctl and without touching the buffer.
TEST_P(TwarePathTest, PacketCommandAndUnknownCodesNeverReachTheController) {
    LowDev* dev = open({.units = {{3, unit}}}, 3);
    Bytes buf(512, 0xEE);
    EXPECT_EQ(dev->cmd.ata(dev, ATA_IDENTIFY_PACKET_DEVICE, buf.data(), 512), -1);
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_EQ(dev->cmd.ata(dev, 5, buf.data(), 512), -1);
    EXPECT_EQ(sim::logged(m), std::vector<std::string>{"twarelow:N(setup_passthru):unknown command 5"});
    EXPECT_TRUE(m.ioctls.empty());
    EXPECT_EQ(buf, Bytes(512, 0xEE));
    GObject_delete(as_gobject(dev));
}

// Every path returns -1 and keeps the buffer when the driver refuses; they differ only in the log.
TEST_P(TwarePathTest, RefusedRequestIsLoggedOnTheNineThousandPathOnly) {
    LowDev* dev = open({.units = {{3, unit}}, .refuse = true}, 3);
    Bytes buf(512, 0xEE);
    EXPECT_EQ(dev->cmd.ata(dev, ATA_IDENTIFY_DEVICE, buf.data(), 512), -1);
    EXPECT_EQ(buf, Bytes(512, 0xEE));
    if (GetParam().status_tested) {
        EXPECT_EQ(sim::logged(m),
                  std::vector<std::string>{"twarelow:N(TWARE_cmd_9k):TW_IOCTL_FIRMWARE_PASS_THROUGH failed"});
        EXPECT_EQ(m.syslog_lines.at(0).priority, 3);
    } else {
        EXPECT_TRUE(m.syslog_lines.empty());
    }
    GObject_delete(as_gobject(dev));
}

// Controller status and ATA status after the command: only the 9000 path looks at them.
TEST_P(TwarePathTest, StatusBytesDecideOnTheNineThousandPathOnly) {
    struct Case {
        std::uint8_t status;
        std::uint8_t ata_status;
        bool passes_9k;
    };
    // Beside the passing 0x50, 0x51 adds the ATA error bit and 0x70 the device fault bit, and both
    // fail. 0x58 adds only data request, which is no error. Any non-zero controller status here
    // fails even with a good ATA status.
    const Case cases[] = {{0x00, 0x50, true}, {0x00, 0x51, false}, {0x00, 0x70, false},
                          {0x00, 0x58, true}, {0x01, 0x50, false}, {0xC7, 0x50, false}};
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " ata " << int(c.ata_status));
        sim::AtaSpec u = unit;
        u.status = c.ata_status;
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto ctl2 = sim::TwareController::make({.family = GetParam().family, .units = {{3, u}}, .status = c.status});
        mm.add_node("/dev/node", GetParam().via_sd ? ctl2->scsi_node() : ctl2->char_node());
        LowDev* dev = GetParam().open("/dev/node", 3);
        ASSERT_NE(dev, nullptr);
        Bytes buf(512, 0xEE);
        // Paths that do not test the status must return 0 in all six cases, including those
        // reporting an error.
        const bool passes = GetParam().status_tested ? c.passes_9k : true;
        EXPECT_EQ(dev->cmd.ata(dev, ATA_IDENTIFY_DEVICE, buf.data(), 512), passes ? 0 : -1);
        if (!passes) {
            EXPECT_EQ(buf, Bytes(512, 0xEE));
        }
        EXPECT_TRUE(mm.syslog_lines.empty());
        GObject_delete(as_gobject(dev));
    }
}

// The path's name becomes part of the test name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Paths, TwarePathTest, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
