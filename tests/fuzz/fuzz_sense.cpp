// Sense data: which bytes of a returned request are sense at all, and byte 2 as
// the probe judges it (sense key and flags), read from the shortest answer that holds it.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "check.h"
#include "disk/scsi.h"
#include "transport/scsilow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    // The first two bytes make the ioctl's result; the rest is the data area.
    const int result = data[0] | (data[1] << 16);  // status byte, host byte
    const std::vector<std::uint8_t> area(data + 2, data + size);

    const int n = scsi_sense_length(result, area);
    FUZZ_CHECK(n >= 0 && n <= 16);
    FUZZ_CHECK(static_cast<std::size_t>(n) <= area.size());
    if (n > 0) {
        // Only CHECK CONDITION carries sense, and only in a sense format.
        FUZZ_CHECK((result & 0xFF) == 0x02);
        FUZZ_CHECK((area[0] & 0x7F) >= 0x70 && (area[0] & 0x7F) <= 0x73);
        FUZZ_CHECK(n >= 8 || static_cast<std::size_t>(n) == area.size());
    }
    if ((result & 0xFF) == 0x08 || (result & 0xFF) == 0x18 || (result & 0xFF) == 0x28)
        FUZZ_CHECK(n == 0);

    const std::vector<std::uint8_t> sent(area.begin(), area.begin() + 2 < area.end() ? area.begin() + 3 : area.end());
    if (sent.size() == 3) {
        std::array<std::uint8_t, 256> sense{};
        std::memcpy(sense.data(), area.data(), area.size() < sense.size() ? area.size() : sense.size());
        const std::uint8_t b2 = sense_byte2(sent);
        FUZZ_CHECK(b2 == area[2]);
        FUZZ_CHECK(sense_byte2(sense) == b2);
    }
    return 0;
}
