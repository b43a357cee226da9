// Opening device nodes into command devices, and disposing of them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "sim/devices.h"
#include "transport/atalow.h"
#include "transport/lowdev.h"
#include "transport/scsilow.h"
#include "transport/twarelow.h"
#include "util/log.h"
#include "util/machine.h"

namespace {

// One row per opener, holding what a device from it must contain. The command pointer that a
// family does not use is expected to be null.
struct Opener {
    const char* name;
    LowDev* (*open)(const char* path);
    std::int32_t kind;
    std::int32_t port;  // -1: SCSI variant, no port
    SCSICmdFn scsi;
    ATACmdFn ata;
};

// Lambdas without captures convert to plain function pointers, and they fix the port argument, so
// all five openers fit one signature. The last row uses port 0, which still means the ATA variant;
// only -1 selects SCSI.
const Opener kOpeners[] = {
    {"SCSILOpen", [](const char* p) { return SCSILOpen(p); }, LOWDEV_DIRECT, -1, SCSILCmd_sisc, nullptr},
    {"ATALOpen", [](const char* p) { return ATALOpen(p); }, LOWDEV_DIRECT, 0, nullptr, ATALCmd},
    {"TWARE_open_sd", [](const char* p) { return TWARE_open_sd(p, 7); }, LOWDEV_3WARE, 7, nullptr, TWARE_cmd_sd},
    {"TWARE_open_twe", [](const char* p) { return TWARE_open_twe(p, 11); }, LOWDEV_3WARE, 11, nullptr, TWARE_cmd_twe},
    {"TWARE_open_9k", [](const char* p) { return TWARE_open_9k(p, 0); }, LOWDEV_3WARE, 0, nullptr, TWARE_cmd_9k},
};

class LowDevTest : public ::testing::TestWithParam<Opener> {
protected:
    void SetUp() override { use_syslog = 1; }
    sim::SimMachine m;
    sim::Installed guard{m};
};

TEST_P(LowDevTest, MissingOrDeadNodeYieldsNothingAndLogsNothing) {
    // /dev/sda is never added, while /dev/sdb exists but cannot be opened, so both ways of failing
    // are covered.
    m.add_node("/dev/sdb", std::make_shared<sim::NoDeviceNode>());
    for (const char* path : {"/dev/sda", "/dev/sdb"}) {
        EXPECT_EQ(GetParam().open(path), nullptr) << path;
    }
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_TRUE(m.ioctls.empty());
    // A failed open must not leave a descriptor behind.
    EXPECT_EQ(m.open_descriptors(), 0);
}

TEST_P(LowDevTest, OpensBlockingReadWriteWithItsFamilyAndCallForm) {
    const Opener& o = GetParam();
    // The same SCSI disk serves every opener, so opening must not depend on the kind of disk
    // behind the node.
    m.add_node("/dev/sda", sim::ScsiDisk::make());
    // Held in a string so that its address can be compared below: the device must keep its own
    // copy of the path, not the caller's pointer.
    std::string path = "/dev/sda";
    LowDev* dev = o.open(path.c_str());
    ASSERT_NE(dev, nullptr);

    ASSERT_EQ(m.opens.size(), 1u);
    EXPECT_EQ(m.opens[0].second, O_RDWR | O_NONBLOCK);
    EXPECT_EQ(sk::machine().fcntl(LowDev_fd(dev), F_GETFL, 0), O_RDWR) << "O_NONBLOCK must be cleared at once";

    EXPECT_EQ(dev->kind, o.kind);
    EXPECT_STREQ(dev->path, "/dev/sda");
    EXPECT_NE(dev->path, path.c_str());
    // Both pointers are compared, so a device offering the wrong call form fails even if the right
    // one is also set.
    EXPECT_EQ(dev->cmd.scsi, o.scsi);
    EXPECT_EQ(dev->cmd.ata, o.ata);
    // The port sits in ATALowDev, so the cast is made only for rows that expect that variant.
    if (o.port >= 0) {
        EXPECT_EQ(dev->obj.destructor, LowDev_ata_destroy);
        EXPECT_EQ(reinterpret_cast<ATALowDev*>(dev)->port, o.port);
    } else {
        EXPECT_EQ(dev->obj.destructor, LowDev_scsi_destroy);
    }

    EXPECT_EQ(m.open_descriptors(), 1);
    // Saved before the delete, since dev cannot be read afterwards.
    int fd = LowDev_fd(dev);
    GObject_delete(as_gobject(dev));
    EXPECT_EQ(m.open_descriptors(), 0);
    EXPECT_EQ(sk::machine().fcntl(fd, F_GETFL, 0), -1) << "the descriptor must be closed";
}

// The row's name becomes the test's suffix, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Openers, LowDevTest, ::testing::ValuesIn(kOpeners),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LowDevNode, OpenNodeClearsNonblockAndFailsQuietly) {
    use_syslog = 1;
    sim::SimMachine m;
    sim::Installed guard(m);
    // This node can be opened, so the descriptor is valid here; /dev/hdb is never added and gives
    // -1.
    m.add_node("/dev/hda", std::make_shared<sim::RefusingNode>());
    int fd = lowdev_open_node("/dev/hda");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sk::machine().fcntl(fd, F_GETFL, 0), O_RDWR);
    EXPECT_EQ(lowdev_open_node("/dev/hdb"), -1);
    EXPECT_TRUE(m.syslog_lines.empty());

    // A device made over the descriptor owns it.
    LowDev* dev = ATALowDev_new(fd, "/dev/hda", LOWDEV_3WARE, 4, TWARE_cmd_twe);
    EXPECT_EQ(LowDev_fd(dev), fd);
    EXPECT_EQ(reinterpret_cast<ATALowDev*>(dev)->port, 4);
    GObject_delete(as_gobject(dev));
    // Deleting the device closed the descriptor opened above, so the caller must not close it
    // again.
    EXPECT_EQ(m.open_descriptors(), 0);
}

}  // namespace
