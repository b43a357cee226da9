// INQUIRY answers: the peripheral byte and the text fields the probe keeps.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"
#include "disk/scsi.h"
#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // As long as the device sent, then as the probe holds it: a zeroed 256-byte answer.
    const std::vector<std::uint8_t> sent(data, data + size);
    std::array<std::uint8_t, 256> answer{};
    std::memcpy(answer.data(), data, size < answer.size() ? size : answer.size());

    const int qualifier = inquiry_qualifier(sent);
    const int type = inquiry_device_type(sent);
    FUZZ_CHECK(qualifier >= 0 && qualifier <= 7);
    FUZZ_CHECK(type >= 0 && type <= 0x1F);
    FUZZ_CHECK((qualifier << 5 | type) == data[0]);
    FUZZ_CHECK(inquiry_qualifier(answer) == qualifier && inquiry_device_type(answer) == type);
    // Disks, write-once, CD/DVD and optical memory only.
    FUZZ_CHECK(scsi_type_probed(type) == (type == 0 || type == 4 || type == 5 || type == 7));

    // Any number, not only a device type, is judged without reading outside the table.
    if (size >= 5) {
        std::int32_t any;
        std::memcpy(&any, data + 1, sizeof any);
        FUZZ_CHECK(!scsi_type_probed(any) || (any >= 0 && any < 8));
    }

    struct Field {
        int at, len;
    };
    for (Field f : {Field{8, 8}, Field{16, 16}, Field{32, 4}, Field{36, 20}}) {
        char* s = printable_copy(&answer[static_cast<std::size_t>(f.at)], f.len);
        FUZZ_CHECK(fuzz::printable(s));
        FUZZ_CHECK(std::strlen(s) <= static_cast<std::size_t>(f.len));
        std::free(s);
    }
    return 0;
}
