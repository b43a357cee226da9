/*
 * Answers the ioctls of a simulated NVMe controller and builds the identify data and sysfs links
 * behind them. The nodes hold no device state: each keeps a shared pointer to the controller and a
 * namespace id, 0 standing for the controller node, and hands admin commands to admin(). That
 * method makes the kernel's checks, records the command, then chooses a status and builds the
 * 4096-byte answer from desc at that moment. The attach methods register the nodes and lay out the
 * links for either a controller's own namespaces or multipath heads.
 */
#include "sim/nvme.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>

namespace sim {

namespace {

constexpr std::size_t kIdSize = 4096;
constexpr std::uint8_t kIdentify = 0x06;
constexpr std::uint32_t kCnsNamespace = 0;
constexpr std::uint32_t kCnsController = 1;
constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;

// Lowest byte first, whatever the host's order: 0x1B36 in 2 bytes is stored as 36 1B.
void put_le(std::uint8_t* at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Longer texts are cut at width, shorter ones padded with blanks; no terminating zero is written.
void put_text(std::uint8_t* at, std::size_t width, const std::string& s) {
    for (std::size_t i = 0; i < width; i++)
        at[i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
}

// /dev/nvmeN (ns 0) or /dev/nvmeNnM.
class NvmeNode final : public Node {
public:
    NvmeNode(std::shared_ptr<NvmeController> ctl, std::uint32_t ns) : ctl_(std::move(ctl)), ns_(ns) {}

    // Only the controller node follows desc.live; namespace nodes open either way.
    int open_errno() const override { return ns_ == 0 && !ctl_->desc.live ? EWOULDBLOCK : 0; }

    int ioctl(unsigned long request, void* arg) override {
        // The id is the ioctl's own return value and arg is not touched; on the controller node
        // the request ends in ENOTTY below.
        if (request == NVME_IOCTL_ID && ns_ != 0)
            return static_cast<int>(ns_);
        if (request == NVME_IOCTL_ADMIN_CMD)
            return ctl_->admin(ns_, arg);
        errno = ENOTTY;
        return -1;
    }

private:
    std::shared_ptr<NvmeController> ctl_;
    std::uint32_t ns_;
};

}  // namespace

std::array<std::uint8_t, 4096> nvme_id_ctrl_data(const NvmeSpec& desc) {
    std::array<std::uint8_t, kIdSize> id{};
    put_le(&id[0], 0x1B36, 2);  // PCI vendor
    put_text(&id[4], 20, desc.serial);
    put_text(&id[24], 40, desc.model);
    put_text(&id[64], 8, desc.firmware);
    put_le(&id[516], desc.nn, 4);
    // Running last lets these override any field set above; offsets must lie within 0 to 4095.
    for (auto [at, v] : desc.bytes)
        id[static_cast<std::size_t>(at)] = v;
    return id;
}

std::array<std::uint8_t, 4096> nvme_id_ns_data(const NvmeNamespaceSpec& desc) {
    std::array<std::uint8_t, kIdSize> id{};
    for (int field = 0; field < 3; field++)  // NSZE, NCAP, NUSE
        put_le(&id[static_cast<std::size_t>(8 * field)], desc.nsze, 8);
    // The count is stored less one: the default eight formats give 7, and an empty list gives 0,
    // as a single format does.
    id[25] = static_cast<std::uint8_t>(desc.lbads.empty() ? 0 : desc.lbads.size() - 1);
    id[26] = desc.flbas;
    // Each format takes 4 bytes with LBADS in the third, so format 4 lands at byte 146.
    for (std::size_t n = 0; n < desc.lbads.size() && n < 64; n++)
        id[128 + 4 * n + 2] = desc.lbads[n];
    std::copy(desc.nguid.begin(), desc.nguid.end(), &id[104]);
    std::copy(desc.eui64.begin(), desc.eui64.end(), &id[120]);
    for (auto [at, v] : desc.bytes)
        id[static_cast<std::size_t>(at)] = v;
    return id;
}

std::shared_ptr<NvmeController> NvmeController::make(NvmeSpec desc) {
    return std::make_shared<NvmeController>(std::move(desc));
}

// shared_from_this() needs a controller already owned by a shared_ptr, as make() provides; the
// node then keeps it alive.
std::shared_ptr<Node> NvmeController::char_node() { return std::make_shared<NvmeNode>(shared_from_this(), 0); }

std::shared_ptr<Node> NvmeController::namespace_node(std::uint32_t nsid) {
    return std::make_shared<NvmeNode>(shared_from_this(), nsid);
}

namespace {

// Relative to /sys/devices, with the slot in hex: index 0 gives 04, index 12 gives 10.
std::string pci_device(int index) {
    char slot[8];
    std::snprintf(slot, sizeof slot, "%02x", (index + 4) & 0xFF);
    return "pci0000:00/0000:00:" + std::string(slot) + ".0/nvme/nvme" + std::to_string(index);
}

}  // namespace

void NvmeController::attach(SimMachine& m, int index) {
    const std::string ctrl = "nvme" + std::to_string(index);
    m.add_node("/dev/" + ctrl, char_node());
    for (const auto& [nsid, ns] : desc.namespaces) {
        const std::string disk = ctrl + "n" + std::to_string(nsid);
        m.add_node("/dev/" + disk, namespace_node(nsid));
        m.links["/sys/block/" + disk] = "../devices/" + pci_device(index) + "/" + disk;
        m.links["/sys/devices/" + pci_device(index) + "/" + disk + "/device"] = "../../" + ctrl;
    }
}

// Heads are named after subsys, not index: index 1 in subsystem 0 gives /dev/nvme1 and
// /dev/nvme0n1.
void NvmeController::attach_multipath(SimMachine& m, int index, int subsys) {
    const std::string ctrl = "nvme" + std::to_string(index);
    const std::string sub = "nvme-subsys" + std::to_string(subsys);
    const std::string subdir = "/sys/devices/virtual/nvme-subsystem/" + sub;
    m.add_node("/dev/" + ctrl, char_node());
    m.links[subdir + "/" + ctrl] = "../../../" + pci_device(index);
    for (const auto& [nsid, ns] : desc.namespaces) {
        const std::string head = "nvme" + std::to_string(subsys) + "n" + std::to_string(nsid);
        m.add_node("/dev/" + head, namespace_node(nsid));
        m.links["/sys/block/" + head] = "../devices/virtual/nvme-subsystem/" + sub + "/" + head;
        m.links[subdir + "/" + head + "/device"] = "../../" + sub;
    }
}

int NvmeController::admin(std::uint32_t ns, void* arg) {
    // As the kernel's nvme_user_cmd: the block is copied in, checked, run, and the
    // result copied back; the ioctl returns the completion status.
    nvme_admin_cmd cmd;
    std::memcpy(&cmd, arg, sizeof cmd);
    if (cmd.flags != 0) {
        errno = EINVAL;
        return -1;
    }
    if (ns != 0 && cmd.nsid != ns) {  // a namespace node carries only its own id
        errno = EINVAL;
        return -1;
    }
    if (cmd.data_len != 0 && cmd.addr == 0) {
        errno = EFAULT;
        return -1;
    }
    if (desc.refuse_errno != 0) {
        errno = desc.refuse_errno;
        return -1;
    }
    // Recorded after the checks that fail with errno, but before the status is chosen, so commands
    // completing with an error status are listed too.
    commands.push_back({ns == 0 ? "ctrl" : "ns" + std::to_string(ns), cmd.opcode, cmd.flags, cmd.nsid, cmd.cdw10,
                        cmd.data_len});

    std::uint16_t status = desc.fail_status;
    std::array<std::uint8_t, kIdSize> data{};
    if (status == 0) {
        const std::uint32_t cns = cmd.cdw10 & 0xFF;
        if (cmd.opcode != kIdentify) {
            status = kNvmeInvalidOpcode;
        } else if (cns == kCnsController) {
            data = nvme_id_ctrl_data(desc);
        } else if (cns == kCnsNamespace) {
            // With nn at 32, id 33 is refused even if desc.namespaces holds it, while the
            // broadcast id passes this check.
            if (cmd.nsid == 0 || (cmd.nsid > desc.nn && cmd.nsid != kBroadcast))
                status = kNvmeInvalidNamespace;
            else if (auto it = desc.namespaces.find(cmd.nsid); it != desc.namespaces.end())
                data = nvme_id_ns_data(it->second);
            // An id the controller has no namespace for reads as zeros.
        } else {
            status = kNvmeInvalidField;
        }
    }
    // An error status leaves the caller's buffer untouched, and a buffer beyond 4096 bytes keeps
    // its tail.
    if (status == 0 && cmd.data_len != 0)
        std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(cmd.addr)), data.data(),
                    std::min<std::size_t>(cmd.data_len, kIdSize));
    cmd.result = 0;
    std::memcpy(arg, &cmd, sizeof cmd);
    return status;
}

}  // namespace sim
