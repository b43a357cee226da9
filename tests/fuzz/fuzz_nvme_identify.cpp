// NVMe IDENTIFY CONTROLLER and IDENTIFY NAMESPACE data: the controller's texts,
// and a namespace's size, block size and ids.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "disk/nvme.h"

namespace {

void check_text(const std::string& s, std::size_t width) {
    FUZZ_CHECK(s.size() <= width);
    FUZZ_CHECK(fuzz::printable(s.c_str()));
    FUZZ_CHECK(s.empty() || s.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small inputs are spread over the fields that matter; the rest reads as zeros.
    std::array<std::uint8_t, kNVMeIdentifySize> id{};
    if (size <= 160) {
        std::memcpy(id.data(), data, size < 72 ? size : 72);
        if (size > 72)
            std::memcpy(&id[128], data + 72, size - 72);
    } else {
        std::memcpy(id.data(), data, size < id.size() ? size : id.size());
    }

    const NVMeIdCtrl ctrl = parse_nvme_id_ctrl(id);
    check_text(ctrl.serial, 20);
    check_text(ctrl.model, 40);
    check_text(ctrl.firmware, 8);

    const NVMeIdNs ns = parse_nvme_id_ns(id);
    std::uint64_t nsze = 0;
    for (int i = 7; i >= 0; i--)
        nsze = nsze << 8 | id[static_cast<std::size_t>(i)];
    FUZZ_CHECK(ns.nsze == nsze);
    // NVMe 2.0: FLBAS bits 6:5 are the index's bits 5:4; NLBAF counts the formats less one.
    const int format = (id[26] & 0x0F) | (id[26] >> 5 & 0x03) << 4;
    FUZZ_CHECK(ns.format == format);
    if (format <= id[25])
        FUZZ_CHECK(ns.lbads == id[static_cast<std::size_t>(128 + 4 * format + 2)]);
    else
        FUZZ_CHECK(ns.lbads == 0 && ns.capacity == 0);
    if (ns.capacity != 0) {
        FUZZ_CHECK(ns.lbads >= 9 && ns.lbads <= 16);
        FUZZ_CHECK(nsze != 0);
        FUZZ_CHECK(ns.capacity >> ns.lbads == nsze);
        FUZZ_CHECK(ns.capacity == nsze << ns.lbads);
    } else {
        const bool usable = ns.lbads >= 9 && ns.lbads <= 16 && nsze != 0 && nsze <= UINT64_MAX >> ns.lbads;
        FUZZ_CHECK(!usable);
    }

    // The namespace id, then the global ids that are not all zeros, in hex.
    const std::string unique = nvme_unique_id(nsze & 0xFFFFFFFF, ns);
    const std::string nsid = "nsid=" + std::to_string(nsze & 0xFFFFFFFF);
    FUZZ_CHECK(unique.rfind(nsid, 0) == 0);
    bool nguid = false, eui64 = false;
    for (int i = 104; i < 120; i++)
        nguid = nguid || id[static_cast<std::size_t>(i)] != 0;
    for (int i = 120; i < 128; i++)
        eui64 = eui64 || id[static_cast<std::size_t>(i)] != 0;
    FUZZ_CHECK(unique.size() == nsid.size() + (nguid ? 7 + 32 : 0) + (eui64 ? 7 + 16 : 0));
    FUZZ_CHECK(!nguid || unique.find(" nguid=") == nsid.size());
    FUZZ_CHECK(unique.find_first_not_of("0123456789abcdef", unique.rfind('=') + 1) == std::string::npos);
    return 0;
}
