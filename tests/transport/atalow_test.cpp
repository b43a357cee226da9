// ATA drive commands through HDIO_DRIVE_CMD.
#include <array>
#include <cerrno>
#include <gtest/gtest.h>
#include <linux/hdreg.h>
#include <vector>

#include "sim/devices.h"
#include "transport/atalow.h"
#include "util/log.h"

namespace {

using Regs = std::array<std::uint8_t, 4>;
using Bytes = std::vector<std::uint8_t>;

// Each test gets its own simulated machine. The open() helper puts a disk at /dev/hda and returns
// the device opened over it, while the shared pointer kept in disk lets a test inspect or change
// that disk afterwards.
class AtaLowTest : public ::testing::Test {
protected:
    void SetUp() override { use_syslog = 1; }
    LowDev* open(std::shared_ptr<sim::AtaDisk> d) {
        disk = std::move(d);
        m.add_node("/dev/hda", disk);
        return ATALOpen("/dev/hda");
    }
    sim::SimMachine m;
    // Declared after m because it is built from m: members are destroyed in reverse order, so the
    // guard goes first.
    sim::Installed guard{m};
    std::shared_ptr<sim::AtaDisk> disk;
};

TEST_F(AtaLowTest, IdentifyCommandsSendTheirRegisterBytes) {
    struct Case {
        bool packet;
        std::int32_t code;
        Regs regs;
    };
    // The bytes follow the HDIO_DRIVE_CMD layout: the command opcode first, the sector count last.
    // The count of 1 matches the 512 bytes asked for below.
    const Case cases[] = {{false, ATA_IDENTIFY_DEVICE, {0xEC, 0, 0, 1}},
                          {true, ATA_IDENTIFY_PACKET_DEVICE, {0xA1, 0, 0, 1}}};
    for (const Case& c : cases) {
        // A fresh machine and disk per case keep the recorded ioctls and commands to this case
        // alone, so index 0 is its first ioctl.
        sim::SimMachine mm;
        sim::Installed g(mm);
        auto d = sim::AtaDisk::make({.model = "CASE", .packet = c.packet});
        mm.add_node("/dev/hdc", d);
        LowDev* dev = ATALOpen("/dev/hdc");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->kind, LOWDEV_DIRECT);
        EXPECT_EQ(reinterpret_cast<ATALowDev*>(dev)->port, 0);
        std::array<std::uint8_t, 512> id{};
        // Called through the stored pointer, which also checks what the opener put there.
        EXPECT_EQ(dev->cmd.ata(dev, c.code, id.data(), 512), 0);
        EXPECT_EQ(d->drive_cmds, std::vector<Regs>{c.regs});
        EXPECT_EQ(id, d->identify);
        EXPECT_EQ(mm.ioctls.at(0).second, static_cast<unsigned long>(HDIO_DRIVE_CMD));
        GObject_delete(as_gobject(dev));
    }
}

TEST_F(AtaLowTest, UnknownCodeIsLoggedAndNeverSent) {
    LowDev* dev = open(sim::AtaDisk::make());
    // 236 is 0xEC, the IDENTIFY DEVICE opcode itself: callers pass the ATA_ constants, and a raw
    // opcode is refused like any other unknown code.
    for (std::int32_t code : {0, 3, -1, 236}) {
        m.syslog_lines.clear();
        std::array<std::uint8_t, 512> id{};
        EXPECT_EQ(ATALCmd(dev, code, id.data(), 512), -1);
        EXPECT_EQ(sim::logged(m),
                  std::vector<std::string>{"atalow:N(ATALCmd):unknown command " + std::to_string(code)});
        EXPECT_EQ(m.syslog_lines.at(0).priority, 3);
    }
    EXPECT_TRUE(m.ioctls.empty());
    GObject_delete(as_gobject(dev));
}

TEST_F(AtaLowTest, CopiesAtMostOneSectorIntoTheCallersLength) {
    LowDev* dev = open(sim::AtaDisk::make());
    for (int length : {100, 512, 4096}) {
        // The buffer stays at 4096 bytes whatever length is passed, so a write past the limit
        // lands on the 0xEE filler and shows. Length 100 must leave 3996 filler bytes, length 4096
        // must leave 3584.
        Bytes buf(4096, 0xEE);
        ASSERT_EQ(ATALCmd(dev, ATA_IDENTIFY_DEVICE, buf.data(), length), 0);
        const int copied = std::min(length, 512);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + copied, disk->identify.begin())) << length;
        EXPECT_EQ(Bytes(buf.begin() + copied, buf.end()), Bytes(4096 - copied, 0xEE)) << length;
    }
    GObject_delete(as_gobject(dev));
}

TEST_F(AtaLowTest, RefusedCommandLeavesBufferAndLogsNothing) {
    LowDev* dev = open(sim::AtaDisk::make({.packet = true}));  // aborts IDENTIFY DEVICE
    Bytes buf(512, 0xEE);
    EXPECT_EQ(ATALCmd(dev, ATA_IDENTIFY_DEVICE, buf.data(), 512), -1);
    // The second refusal comes from the ioctl's errno, as this disk would otherwise accept the
    // packet form.
    disk->refuse_errno = ENOTTY;
    EXPECT_EQ(ATALCmd(dev, ATA_IDENTIFY_PACKET_DEVICE, buf.data(), 512), -1);
    EXPECT_EQ(buf, Bytes(512, 0xEE));
    EXPECT_TRUE(m.syslog_lines.empty());
    // Both commands reached the disk, unlike unknown codes, which are stopped before any ioctl.
    EXPECT_EQ(disk->drive_cmds.size(), 2u);
    GObject_delete(as_gobject(dev));
}

TEST_F(AtaLowTest, ZeroResultCountsWhateverTheStatusRegister) {
    LowDev* dev = open(sim::AtaDisk::make({.status = 0x51}));
    std::array<std::uint8_t, 512> id{};
    EXPECT_EQ(ATALCmd(dev, ATA_IDENTIFY_DEVICE, id.data(), 512), 0);
    EXPECT_EQ(id, disk->identify);
    GObject_delete(as_gobject(dev));
}

}  // namespace
