// NVMe admin commands through NVME_IOCTL_ADMIN_CMD, and the namespace id.
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>

#include "sim/devices.h"
#include "sim/nvme.h"
#include "transport/nvmelow.h"
#include "util/log.h"
#include "util/machine.h"

namespace {

using Block = std::array<std::uint8_t, 4096>;

// Each test gets its own simulated machine. The guard is built from m, so m must stay declared
// before it; members are destroyed in reverse order, so m also outlives it. TearDown runs while
// both still exist, which is why a test has to delete its device before it returns.
class NvmeLowTest : public ::testing::Test {
protected:
    void SetUp() override { use_syslog = 1; }
    void TearDown() override { EXPECT_EQ(m.open_descriptors(), 0) << "a descriptor was left open"; }
    sim::SimMachine m;
    sim::Installed guard{m};
};

// The first node was never added and the second exists but cannot be opened. Both must end in a
// null device before a single ioctl is issued.
TEST_F(NvmeLowTest, MissingOrDeadNodeYieldsNothingAndLogsNothing) {
    m.add_node("/dev/nvme0n2", std::make_shared<sim::NoDeviceNode>());
    EXPECT_EQ(NVMELOpen("/dev/nvme0n1"), nullptr);
    EXPECT_EQ(NVMELOpen("/dev/nvme0n2"), nullptr);
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_TRUE(m.ioctls.empty());
}

TEST_F(NvmeLowTest, OpensBlockingReadWriteAndOwnsItsDescriptor) {
    sim::NvmeController::make()->attach(m, 0);
    std::string path = "/dev/nvme0n1";
    NVMELowDev* dev = NVMELOpen(path.c_str());
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(m.opens.size(), 1u);
    // The recorded flags are those passed to open, while the F_GETFL check below reads the
    // descriptor's current ones, so the two together show that O_NONBLOCK was used for opening
    // only.
    EXPECT_EQ(m.opens[0].second, O_RDWR | O_NONBLOCK);
    EXPECT_EQ(sk::machine().fcntl(dev->fd, F_GETFL, 0), O_RDWR) << "O_NONBLOCK must be cleared at once";
    EXPECT_EQ(dev->kind, LOWDEV_DIRECT);
    EXPECT_STREQ(dev->path, "/dev/nvme0n1");
    // Equal text at a different address means that the device keeps its own copy of the path, so
    // the caller's string need not outlive it.
    EXPECT_NE(dev->path, path.c_str());
    EXPECT_EQ(dev->cmd, NVMELCmd_admin);
    EXPECT_EQ(dev->obj.destructor, NVMELowDev_destroy);

    // The number is saved first because dev must not be read after GObject_delete.
    int fd = dev->fd;
    EXPECT_EQ(m.open_descriptors(), 1);
    GObject_delete(as_gobject(dev));
    EXPECT_EQ(sk::machine().fcntl(fd, F_GETFL, 0), -1) << "the descriptor must be closed";
}

TEST_F(NvmeLowTest, AdminCommandCarriesItsFieldsAndBringsTheDataBack) {
    auto ctl = sim::NvmeController::make({.model = "MODEL", .serial = "SERIAL", .namespaces = {{5, {.nsze = 77}}}});
    m.add_node("/dev/nvme1n5", ctl->namespace_node(5));
    m.add_node("/dev/nvme1", ctl->char_node());
    // With cdw10 1 the answer is the controller's data, with 0 that of the namespace named by
    // nsid. The controller node is asked with nsid 0.
    struct Case {
        const char* path;
        std::uint32_t nsid;
        std::uint32_t cdw10;
        Block want;
    } cases[] = {
        {"/dev/nvme1n5", 5, 1, sim::nvme_id_ctrl_data(ctl->desc)},
        {"/dev/nvme1n5", 5, 0, sim::nvme_id_ns_data(ctl->desc.namespaces[5])},
        {"/dev/nvme1", 0, 1, sim::nvme_id_ctrl_data(ctl->desc)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " cdw10 " + std::to_string(c.cdw10));
        // All cases share one controller, so its record is emptied to let the size check below
        // count this command alone.
        ctl->commands.clear();
        NVMELowDev* dev = NVMELOpen(c.path);
        ASSERT_NE(dev, nullptr);
        Block data;
        // The fill makes bytes that the command did not write stand out when the whole 4096-byte
        // block is compared; the preset result likewise shows that 0 was really stored.
        data.fill(0xEE);
        std::uint32_t result = 0xDEADBEEF;
        EXPECT_EQ(dev->cmd(dev, 0x06, c.nsid, c.cdw10, data, &result), 0);
        EXPECT_EQ(data, c.want);
        EXPECT_EQ(result, 0u);
        ASSERT_EQ(ctl->commands.size(), 1u);
        const sim::NvmeCommand& got = ctl->commands[0];
        EXPECT_EQ(got.opcode, 0x06);
        EXPECT_EQ(got.flags, 0);
        EXPECT_EQ(got.nsid, c.nsid);
        EXPECT_EQ(got.cdw10, c.cdw10);
        EXPECT_EQ(got.data_len, 4096u);
        GObject_delete(as_gobject(dev));
    }
    EXPECT_EQ(m.ioctls.back().second, static_cast<unsigned long>(NVME_IOCTL_ADMIN_CMD));
    EXPECT_TRUE(m.syslog_lines.empty());
}

// Four different causes give the same -1, and the caller's result and data stay as they were.
TEST_F(NvmeLowTest, RefusedOrFailedCommandReturnsMinusOneQuietly) {
    struct Case {
        const char* what;
        sim::NvmeSpec desc;
        std::uint8_t opcode;
        std::uint32_t nsid;  // sent through /dev/nvme0n1
    } cases[] = {
        {"the controller answers with an error status", {.fail_status = 0x4002}, 0x06, 1},
        {"an opcode the controller lacks", {}, 0x7F, 1},
        {"the kernel refuses every command", {.refuse_errno = EIO}, 0x06, 1},
        {"the kernel refuses another namespace's id on a namespace node", {}, 0x06, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case runs on its own machine, which TearDown does not look at, so the descriptor
        // count is checked at the end of the loop body.
        sim::SimMachine mm;
        sim::Installed g(mm);
        sim::NvmeController::make(c.desc)->attach(mm, 0);
        NVMELowDev* dev = NVMELOpen("/dev/nvme0n1");
        ASSERT_NE(dev, nullptr);
        Block data{};
        std::uint32_t result = 0xDEADBEEF;
        EXPECT_EQ(dev->cmd(dev, c.opcode, c.nsid, 1, data, &result), -1);
        EXPECT_EQ(result, 0xDEADBEEFu) << "no result from a failed command";
        EXPECT_EQ(data, Block{}) << "no data from a failed command";
        EXPECT_TRUE(mm.syslog_lines.empty());
        GObject_delete(as_gobject(dev));
        EXPECT_EQ(mm.open_descriptors(), 0);
    }
}

TEST_F(NvmeLowTest, NamespaceIdOnlyFromANamespaceNode) {
    auto ctl = sim::NvmeController::make({.namespaces = {{7, {}}}});
    m.add_node("/dev/nvme0", ctl->char_node());
    m.add_node("/dev/nvme0n1", ctl->namespace_node(7));  // names need not match ids
    // As a signed 32-bit number this id would be negative. The 64-bit return keeps it at
    // 2147483649, so it cannot be mistaken for the -1 of a failure.
    m.add_node("/dev/nvme0n2", ctl->namespace_node(0x80000001u));
    m.add_node("/dev/sda", std::make_shared<sim::RefusingNode>(ENOTTY));
    struct Case {
        const char* path;
        std::int64_t id;
    } cases[] = {{"/dev/nvme0n1", 7}, {"/dev/nvme0n2", 0x80000001LL}, {"/dev/nvme0", -1}, {"/dev/sda", -1}};
    for (const Case& c : cases) {
        NVMELowDev* dev = NVMELOpen(c.path);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(NVMELNamespaceId(dev), c.id) << c.path;
        // The id request is the last ioctl even where -1 comes back, so the failure is the node's
        // answer and not a judgement on its name.
        EXPECT_EQ(m.ioctls.back(), std::make_pair(std::string(c.path), static_cast<unsigned long>(NVME_IOCTL_ID)));
        GObject_delete(as_gobject(dev));
    }
    EXPECT_TRUE(m.syslog_lines.empty());
}

}  // namespace
