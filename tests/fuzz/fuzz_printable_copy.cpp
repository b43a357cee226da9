// printable_copy over a fixed-width field: printable bytes only, in order, up to the
// first NUL, never more than the width.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    // The first byte picks the width, the rest is the field, in a block of exactly that size.
    const int width = static_cast<int>(data[0] % size);
    std::vector<std::uint8_t> field(data + 1, data + 1 + width);

    char* out = printable_copy(width == 0 ? data : field.data(), width);
    std::string expect;
    for (std::uint8_t b : field) {
        if (b == 0)
            break;
        if (b >= 0x20 && b <= 0x7E)
            expect += static_cast<char>(b);
    }
    FUZZ_CHECK(fuzz::printable(out));
    FUZZ_CHECK(std::strlen(out) <= static_cast<std::size_t>(width));
    FUZZ_CHECK(out == expect);
    std::free(out);

    out = printable_copy(nullptr, width);
    FUZZ_CHECK(out[0] == '\0');
    std::free(out);
    return 0;
}
