// ata_fix_string over an IDENTIFY text area: words swapped, then the text without
// leading, trailing or doubled blanks, NUL-filled to the same even length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "disk/ata.h"
#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 1024)
        return 0;
    const int swap = data[0] & 1;
    const bool refused = data[0] & 2;  // a length of zero or below changes nothing
    std::vector<std::uint8_t> area(data + 1, data + size);
    const std::vector<std::uint8_t> before = area;
    const int length = static_cast<int>(area.size());

    if (refused) {
        ata_fix_string(area.data(), -length, swap);
        FUZZ_CHECK(area == before);
        return 0;
    }
    ata_fix_string(area.data(), length, swap);

    const int n = length & ~1;
    std::vector<std::uint8_t> read = before;
    for (int i = 0; swap && i < n; i += 2)
        std::swap(read[static_cast<std::size_t>(i)], read[static_cast<std::size_t>(i) + 1]);
    // The words joined by single blanks, up to the first NUL.
    std::string expect, word;
    for (int i = 0; i <= n; i++) {
        const std::uint8_t b = i < n ? read[static_cast<std::size_t>(i)] : 0;
        if (b == ' ' || b == 0) {
            if (!word.empty())
                expect += (expect.empty() ? "" : " ") + word;
            word.clear();
            if (b == 0)
                break;
        } else {
            word += static_cast<char>(b);
        }
    }

    FUZZ_CHECK(area.size() == before.size());
    FUZZ_CHECK(expect.size() <= static_cast<std::size_t>(n));
    FUZZ_CHECK(std::memcmp(area.data(), expect.data(), expect.size()) == 0);
    for (int i = static_cast<int>(expect.size()); i < n; i++)
        FUZZ_CHECK(area[static_cast<std::size_t>(i)] == 0);
    if (n < length)
        FUZZ_CHECK(area.back() == before.back());  // the odd last byte is not part of any word

    const std::string text(reinterpret_cast<const char*>(area.data()), expect.size());
    FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' '));
    FUZZ_CHECK(text.find("  ") == std::string::npos);

    // What the identification then keeps of it (its fields are whole words).
    char* kept = printable_copy(area.data(), n);
    FUZZ_CHECK(fuzz::printable(kept));
    FUZZ_CHECK(std::strlen(kept) <= text.size());
    std::free(kept);
    return 0;
}
