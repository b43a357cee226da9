// ata_identify over any IDENTIFY DEVICE or IDENTIFY PACKET DEVICE answer: the texts it
// keeps and the capacity it reports.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "check.h"
#include "disk/ata.h"
#include "transport/lowdev.h"

namespace {

// The answer of this run: which of the two commands the device takes, and its 512 bytes.
bool takes_device;
std::array<std::uint8_t, 512> answer;

int answer_cmd(LowDev*, std::int32_t code, std::uint8_t* buffer, std::int32_t length) {
    if (code != (takes_device ? ATA_IDENTIFY_DEVICE : ATA_IDENTIFY_PACKET_DEVICE))
        return -1;
    std::memcpy(buffer, answer.data(), static_cast<std::size_t>(length));
    return 0;
}

void check_text(const char* s, std::size_t width) {
    FUZZ_CHECK(s != nullptr);
    FUZZ_CHECK(fuzz::printable(s));
    FUZZ_CHECK(std::strlen(s) <= width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    takes_device = (data[0] & 1) == 0;
    answer.fill(0);
    std::memcpy(answer.data(), data + 1, size - 1 < answer.size() ? size - 1 : answer.size());
    const ATAIdData id(answer);

    // The word accessors read what is there, little-endian.
    for (int n = 0; n < 256; n++)
        FUZZ_CHECK(ata_id_word(id, n) == (answer[2 * n] | answer[2 * n + 1] << 8));
    FUZZ_CHECK(ata_id_removable(id) == ((answer[0] & 0x80) != 0));
    // Packet devices whose model begins "NE", "FX" or "Pi" as stored keep their byte order.
    const std::string_view stored(reinterpret_cast<const char*>(&answer[54]), 2);
    FUZZ_CHECK(ata_packet_swap(id) == (stored == "NE" || stored == "FX" || stored == "Pi" ? 0 : 1));

    // The count is 0 without LBA, else the 28-bit count or a larger 48-bit one.
    const std::uint64_t sectors = ata_id_sectors(id);
    const std::uint64_t count28 = static_cast<std::uint64_t>(ata_id_word(id, 61)) << 16 | ata_id_word(id, 60);
    std::uint64_t count48 = 0;
    for (int w = 103; w >= 100; w--)
        count48 = count48 << 16 | ata_id_word(id, w);
    const std::uint16_t w83 = ata_id_word(id, 83);
    // A 48-bit count needs word 83's 48-bit bit and must fit its 48 bits.
    const bool lba48 = (w83 & 0xC000) == 0x4000 && (w83 & 0x0400) != 0 && count48 < 1ULL << 48;
    if ((ata_id_word(id, 49) & 0x0200) == 0)
        FUZZ_CHECK(sectors == 0);
    else
        FUZZ_CHECK(sectors == (lba48 && count48 > count28 ? count48 : count28));
    FUZZ_CHECK(sectors < 1ULL << 48);

    LowDev* dev = ATALowDev_new(-1, "/dev/fuzz", LOWDEV_DIRECT, 0, answer_cmd);
    ATAIdent* a = ata_identify(dev);
    if (ata_id_removable(id) || sectors == 0) {
        FUZZ_CHECK(a == nullptr);
        return 0;
    }
    FUZZ_CHECK(a != nullptr);
    check_text(a->model, 40);
    check_text(a->serial, 20);
    check_text(a->firmware, 8);
    FUZZ_CHECK(a->capacity == sectors * 512);
    GObject_delete(as_gobject(a));
    return 0;
}
