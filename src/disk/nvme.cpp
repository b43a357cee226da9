/*
 * Identifies one NVMe namespace by two IDENTIFY commands, first for the controller's texts and
 * then for the namespace's size and ids. nvme_identify owns the device through its record, so each
 * failure path after creation just deletes that record. The parse functions work on a 4096-byte
 * answer alone, and a capacity of 0 from parse_nvme_id_ns is what makes nvme_identify give up on a
 * namespace.
 */
#include "disk/nvme.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "util/util.h"

namespace {

constexpr std::uint8_t kIdentify = 0x06;
constexpr std::uint32_t kCnsNamespace = 0;
constexpr std::uint32_t kCnsController = 1;

// IDENTIFY CONTROLLER texts: offset and width.
struct TextField {
    int at;
    int len;
};
constexpr TextField kSerial{4, 20};
constexpr TextField kModel{24, 40};
constexpr TextField kFirmware{64, 8};

// IDENTIFY NAMESPACE.
constexpr int kNszeAt = 0;
constexpr int kNlbafAt = 25;  // number of LBA formats - 1
constexpr int kFlbasAt = 26;
constexpr std::uint8_t kFlbasFormatLow = 0x0F;   // bits 3:0
constexpr std::uint8_t kFlbasFormatHigh = 0x60;  // bits 6:5, index bits 5:4 (NVMe 2.0)
constexpr int kNguidAt = 104;
constexpr int kEui64At = 120;
constexpr int kLbaFormatsAt = 128;
constexpr int kLbaFormatSize = 4;
constexpr int kLbadsInFormat = 2;  // bits 16-23 of the little-endian dword
constexpr int kMinLbads = 9;       // the standard allows nothing smaller
constexpr int kMaxLbads = 16;

std::uint64_t get_le64(NVMeIdData id, int at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | id[static_cast<std::size_t>(at + i)];
    return v;
}

std::string text_of(NVMeIdData id, TextField f) {
    char* c = printable_copy(&id[static_cast<std::size_t>(f.at)], f.len);
    std::string s(c);
    std::free(c);
    // For a text of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

void fail(NVMeIdent* n) { GObject_delete(as_gobject(n)); }

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

NVMeIdCtrl parse_nvme_id_ctrl(NVMeIdData id) {
    return {text_of(id, kSerial), text_of(id, kModel), text_of(id, kFirmware)};
}

NVMeIdNs parse_nvme_id_ns(NVMeIdData id) {
    NVMeIdNs ns{};
    ns.nsze = get_le64(id, kNszeAt);
    // FLBAS 0x21 gives 0x01 from the low bits and 0x20 >> 1 = 0x10 from the high ones, so format
    // 17.
    ns.format = (id[kFlbasAt] & kFlbasFormatLow) | (id[kFlbasAt] & kFlbasFormatHigh) >> 1;
    // NLBAF holds the count minus 1, hence <=. The index is at most 63, so the byte read lies at
    // 382 or below, well inside the answer.
    if (ns.format <= id[kNlbafAt])
        ns.lbads = id[static_cast<std::size_t>(kLbaFormatsAt + kLbaFormatSize * ns.format + kLbadsInFormat)];
    std::copy_n(&id[kNguidAt], ns.nguid.size(), ns.nguid.begin());
    std::copy_n(&id[kEui64At], ns.eui64.size(), ns.eui64.begin());
    const bool sane = ns.lbads >= kMinLbads && ns.lbads <= kMaxLbads;
    // The range test on lbads runs first and keeps the shifts defined; the last test rejects sizes
    // whose byte count would pass 64 bits. With lbads 12, nsze can be at most 2^52 - 1.
    if (sane && ns.nsze != 0 && ns.nsze <= UINT64_MAX >> ns.lbads)
        ns.capacity = ns.nsze << ns.lbads;
    return ns;
}

std::string nvme_unique_id(std::uint32_t nsid, const NVMeIdNs& ns) {
    std::string id = "nsid=" + std::to_string(nsid);
    if (!all_zero(ns.nguid))
        id += " nguid=" + hex_text(ns.nguid);
    if (!all_zero(ns.eui64))
        id += " eui64=" + hex_text(ns.eui64);
    return id;
}

void NVMeIdent_destroy(GObject* object) {
    auto* n = from_gobject<NVMeIdent>(object);
    if (n->dev)
        GObject_delete(as_gobject(n->dev));
    for (char* s : {n->path, n->serial, n->model, n->firmware, n->unique_id})
        std::free(s);
}

NVMeIdent* nvme_identify(NVMELowDev* dev) {
    if (dev == nullptr)
        return nullptr;
    auto* n = GObject_new_record<NVMeIdent>(NVMeIdent_destroy);
    n->dev = dev;
    n->path = xstrdup(dev->path);

    const std::int64_t nsid = NVMELNamespaceId(dev);
    if (nsid < 0) {
        fail(n);
        return nullptr;
    }
    n->nsid = static_cast<std::uint32_t>(nsid);

    alignas(4096) std::array<std::uint8_t, kNVMeIdentifySize> id{};
    // The kernel takes a command on a namespace node only with that namespace's
    // id; the controller ignores it for IDENTIFY CONTROLLER.
    if (dev->cmd(dev, kIdentify, n->nsid, kCnsController, id, nullptr) != 0) {
        fail(n);
        return nullptr;
    }
    const NVMeIdCtrl ctrl = parse_nvme_id_ctrl(id);
    n->serial = xstrdup(ctrl.serial.c_str());
    n->model = xstrdup(ctrl.model.c_str());
    n->firmware = xstrdup(ctrl.firmware.c_str());

    // The controller's texts are already copied, so the buffer can serve again; clearing it keeps
    // controller bytes from being parsed as namespace data.
    id.fill(0);
    if (dev->cmd(dev, kIdentify, n->nsid, kCnsNamespace, id, nullptr) != 0) {
        fail(n);
        return nullptr;
    }
    const NVMeIdNs ns = parse_nvme_id_ns(id);
    // A namespace that is not attached reads as zeros.
    if (ns.capacity == 0) {
        fail(n);
        return nullptr;
    }
    // A nonzero capacity implies lbads is 9 to 16, so this is 512 to 65536.
    n->block_size = 1u << ns.lbads;
    n->capacity = ns.capacity;
    n->unique_id = xstrdup(nvme_unique_id(n->nsid, ns).c_str());
    return n;
}
