// Fixed-format sense data: byte 2 as the probe judges it (sense key and flags), read
// from the shortest answer that holds it.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "disk/scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const std::vector<std::uint8_t> sent(data, data + 3);
    std::array<std::uint8_t, 256> sense{};
    std::memcpy(sense.data(), data, size < sense.size() ? size : sense.size());

    const std::uint8_t b2 = sense_byte2(sent);
    FUZZ_CHECK(b2 == data[2]);
    FUZZ_CHECK(sense_byte2(sense) == b2);
    return 0;
}
