// The daemon's inventory as the status command and the probe read it back:
// any bytes are an inventory whose state names are names (never a path) or
// none, and what is read writes back as itself. The file is written whole
// under another name and renamed into place; one cut short at a line's end
// would read as the disks before the cut, never as a disk of other values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "state/verify_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::uint64_t written = 0;
    std::vector<InventoryDisk> disks;
    if (!parse_inventory(text, written, disks))
        return 0;
    FUZZ_CHECK(size > 0 && size <= kInventoryMax);
    for (const InventoryDisk& d : disks) {
        FUZZ_CHECK(d.do_smart == 0 || d.do_smart == 1);
        FUZZ_CHECK(d.do_verify == 0 || d.do_verify == 1);
        FUZZ_CHECK(d.state.empty() || (d.state.size() == 21 && d.state.rfind("disk-", 0) == 0 &&
                                       d.state.find_first_not_of("0123456789abcdef", 5) == std::string::npos));
    }
    std::uint64_t written2 = 0;
    std::vector<InventoryDisk> disks2;
    FUZZ_CHECK(parse_inventory(format_inventory(written, disks), written2, disks2));
    FUZZ_CHECK(written2 == written && disks2 == disks);
    for (std::size_t cut = 0; cut < size && cut < 4096; cut++) {
        if (!parse_inventory(text.substr(0, cut), written2, disks2))
            continue;
        FUZZ_CHECK(written2 == written && disks2.size() < disks.size());
        for (std::size_t i = 0; i < disks2.size(); i++)
            FUZZ_CHECK(disks2[i] == disks[i]);
    }
    return 0;
}
