// Vital product data answers: the supported-pages list, the unit serial number
// and the best designator of the logical unit.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "disk/scsi.h"

namespace {

bool hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly as long as the device sent: nothing past it may be read.
    const std::vector<std::uint8_t> answer(data, data + size);

    for (int page = 0; page < 256; page++) {
        if (!vpd_page_listed(answer, static_cast<std::uint8_t>(page)))
            continue;
        // Only a page 0x00 answer whose list starts at 0x00 lists anything, and
        // only pages that are in it.
        FUZZ_CHECK(size > 4 && answer[1] == 0x00 && answer[4] == 0x00);
        bool in_list = false;
        for (std::size_t i = 4; i < size; i++)
            in_list = in_list || answer[i] == page;
        FUZZ_CHECK(in_list);
    }

    const std::string serial = vpd_unit_serial(answer);
    FUZZ_CHECK(serial.empty() || (size > 4 && answer[1] == 0x80));
    FUZZ_CHECK(fuzz::printable(serial.c_str()) && serial.size() == std::strlen(serial.c_str()));
    FUZZ_CHECK(serial.empty() || (serial.front() != ' ' && serial.back() != ' '));
    FUZZ_CHECK(serial.size() <= 2 * size);

    const std::string designator = vpd_designator(answer);
    FUZZ_CHECK(designator.empty() || (size > 4 && answer[1] == 0x83));
    FUZZ_CHECK(fuzz::printable(designator.c_str()) && designator.size() == std::strlen(designator.c_str()));
    if (!designator.empty()) {
        const std::size_t eq = designator.find('=');
        FUZZ_CHECK(eq != std::string::npos && eq + 1 < designator.size());
        const std::string kind = designator.substr(0, eq), value = designator.substr(eq + 1);
        FUZZ_CHECK(kind == "naa" || kind == "eui64" || kind == "uuid" || kind == "name");
        FUZZ_CHECK(kind == "name" || (hex(value) && value.size() % 2 == 0));
    }

    const std::string id = scsi_unique_id(serial, designator);
    FUZZ_CHECK(id.empty() == (serial.empty() && designator.empty()));
    FUZZ_CHECK(fuzz::printable(id.c_str()));
    return 0;
}
