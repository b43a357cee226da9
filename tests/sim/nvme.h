// A simulated NVMe controller with its namespaces: the kernel's side of
// NVME_IOCTL_ADMIN_CMD and NVME_IOCTL_ID on the controller node (/dev/nvmeN)
// and on the namespace block nodes (/dev/nvmeNnM), and the controller's
// IDENTIFY answers behind them.
//
//   auto ctl = sim::NvmeController::make({.model = "SIM NVMe", .serial = "N1",
//                                         .namespaces = {{1, {.nsze = 1 << 21}},
//                                                        {3, {.nsze = 1 << 18, .flbas = 4}}}});
//   ctl->attach(m, 0);   // /dev/nvme0, /dev/nvme0n1, /dev/nvme0n3
//   m.add_node("/dev/nvme0n2", ctl->namespace_node(2));   // a node for an id the controller lacks
//
// Every admin command the kernel passes on is recorded in commands, as taken.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_machine.h"

namespace sim {

struct NvmeNamespaceSpec {
    std::uint64_t nsze = 2097152;  // bytes 0-7 (and NCAP, NUSE)
    std::uint8_t flbas = 0;        // byte 26 as given
    // LBADS of each LBA format, from byte 128; NLBAF (byte 25) is their count - 1.
    // As QEMU lists them: four 512-byte formats, then four 4096-byte ones.
    std::vector<std::uint8_t> lbads = {9, 9, 9, 9, 12, 12, 12, 12};
    std::array<std::uint8_t, 16> nguid{};  // bytes 104-119; zeros: not reported
    std::array<std::uint8_t, 8> eui64{};   // bytes 120-127
    std::vector<std::pair<int, std::uint8_t>> bytes{};  // any bytes as given, applied last
};

struct NvmeSpec {
    std::string model = "SIM NVMe Ctrl";  // bytes 24-63, blank-padded
    std::string serial = "SIMNVME0001";   // 4-23
    std::string firmware = "1.0";         // 64-71
    std::map<std::uint32_t, NvmeNamespaceSpec> namespaces = {{1, {}}};
    std::uint32_t nn = 32;           // NN: namespace ids above it are invalid
    std::uint16_t fail_status = 0;   // non-zero: every admin command completes with this status
    int refuse_errno = 0;            // non-zero: the kernel fails every admin command with it
    std::vector<std::pair<int, std::uint8_t>> bytes{};  // controller data bytes as given, applied last
    bool live = true;  // false: the controller node does not open (EWOULDBLOCK), as while it resets
};

// One admin command as the controller took it.
struct NvmeCommand {
    std::string via;  // "ctrl" or "ns<id>": the node it came through
    std::uint8_t opcode;
    std::uint8_t flags;
    std::uint32_t nsid;
    std::uint32_t cdw10;
    std::uint32_t data_len;
    std::uint32_t cns() const { return cdw10 & 0xFF; }
};

inline constexpr std::uint16_t kNvmeInvalidOpcode = 0x4001;  // DNR set
inline constexpr std::uint16_t kNvmeInvalidField = 0x4002;
inline constexpr std::uint16_t kNvmeInvalidNamespace = 0x400B;

std::array<std::uint8_t, 4096> nvme_id_ctrl_data(const NvmeSpec& desc);
std::array<std::uint8_t, 4096> nvme_id_ns_data(const NvmeNamespaceSpec& desc);

class NvmeController : public std::enable_shared_from_this<NvmeController> {
public:
    static std::shared_ptr<NvmeController> make(NvmeSpec desc = {});
    explicit NvmeController(NvmeSpec desc) : desc(std::move(desc)) {}

    NvmeSpec desc;  // live: changing it changes later answers
    std::vector<NvmeCommand> commands;

    std::shared_ptr<Node> char_node();
    // The block device of namespace nsid, whether or not the controller has it.
    std::shared_ptr<Node> namespace_node(std::uint32_t nsid);
    // Adds /dev/nvme<index> and /dev/nvme<index>n<id> for every namespace, with
    // the sysfs links of a controller's own namespaces:
    //   /sys/block/nvme<index>n<id> -> ../devices/pci0000:00/0000:00:04.0/nvme/nvme<index>/nvme<index>n<id>
    //   .../nvme<index>n<id>/device -> ../../nvme<index>
    void attach(SimMachine& m, int index);
    // As controller nvme<index> of subsystem nvme-subsys<subsys> under native
    // multipath: /dev/nvme<index>, the namespace heads /dev/nvme<subsys>n<id>, and
    //   /sys/block/nvme<subsys>n<id> -> ../devices/virtual/nvme-subsystem/nvme-subsys<subsys>/nvme<subsys>n<id>
    //   .../nvme<subsys>n<id>/device -> ../../nvme-subsys<subsys>
    //   .../nvme-subsys<subsys>/nvme<index> -> ../../../pci0000:00/0000:00:04.0/nvme/nvme<index>
    // Attaching a second controller to the subsystem adds it beside the first.
    void attach_multipath(SimMachine& m, int index, int subsys);

    // The kernel's NVME_IOCTL_ADMIN_CMD; ns is 0 on the controller node.
    int admin(std::uint32_t ns, void* arg);
};

}  // namespace sim
