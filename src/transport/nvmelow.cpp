/*
 * Sends NVMe admin commands through a device node and asks the kernel for its namespace id.
 * NVMELOpen builds a record that holds the descriptor and path, NVMELCmd_admin works through that
 * descriptor, and NVMELowDev_destroy releases both. Failures come back as null or -1.
 */
#include "transport/nvmelow.h"

#include <cstdint>
#include <cstdlib>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>

#include "util/machine.h"
#include "util/util.h"

NVMELowDev* NVMELOpen(const char* path) {
    int fd = lowdev_open_node(path);
    if (fd < 0)
        return nullptr;
    auto* d = GObject_new_record<NVMELowDev>(NVMELowDev_destroy);
    d->fd = fd;
    d->kind = LOWDEV_DIRECT;
    d->path = xstrdup(path);
    d->cmd = NVMELCmd_admin;
    return d;
}

void NVMELowDev_destroy(GObject* object) {
    auto* d = from_gobject<NVMELowDev>(object);
    std::free(d->path);
    if (d->fd >= 0)
        sk::machine().close(d->fd);
}

int NVMELCmd_admin(NVMELowDev* dev, std::uint8_t opcode, std::uint32_t nsid, std::uint32_t cdw10,
                   std::span<std::uint8_t> data, std::uint32_t* result) {
    nvme_admin_cmd cmd{};
    cmd.opcode = opcode;
    cmd.nsid = nsid;
    cmd.cdw10 = cdw10;
    cmd.addr = reinterpret_cast<std::uintptr_t>(data.data());
    cmd.data_len = static_cast<std::uint32_t>(data.size());
    // Positive: the controller's status; probing is quiet either way.
    if (sk::machine().ioctl(dev->fd, NVME_IOCTL_ADMIN_CMD, &cmd) != 0)
        return -1;
    // Written on success only; after a failure the caller's value stands.
    if (result)
        *result = cmd.result;
    return 0;
}

std::int64_t NVMELNamespaceId(NVMELowDev* dev) {
    int r = sk::machine().ioctl(dev->fd, NVME_IOCTL_ID, nullptr);
    // The id comes back as the result itself: any value but -1 is one, read unsigned.
    if (r == -1 || r == 0)
        return -1;
    // Going through uint32_t first prevents sign extension: an r of -2 becomes 4294967294, not a
    // negative number that callers would take for failure.
    return static_cast<std::uint32_t>(r);
}
