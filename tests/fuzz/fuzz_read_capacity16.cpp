// READ CAPACITY(16) answers: last block address and block size, big-endian, and
// whether the probe may size a disk by them.
#include <array>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "disk/scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 32> answer{};
    std::memcpy(answer.data(), data, size < answer.size() ? size : answer.size());

    const ReadCapacity16 rc = parse_read_capacity16(answer);
    std::uint64_t last = 0;
    for (int i = 0; i < 8; i++)
        last = last << 8 | answer[static_cast<std::size_t>(i)];
    std::uint32_t bsize = 0;
    for (int i = 8; i < 12; i++)
        bsize = bsize << 8 | answer[static_cast<std::size_t>(i)];
    FUZZ_CHECK(rc.last_lba == last);
    FUZZ_CHECK(rc.bsize == bsize);
    const std::int64_t shift = block_shift(rc.bsize);
    FUZZ_CHECK(shift >= 0 && shift <= 31);

    // A usable answer names a disk past the READ CAPACITY(10) limit whose byte
    // count fits 64 bits, in blocks of a power of two.
    if (read_capacity16_usable(rc)) {
        FUZZ_CHECK(rc.bsize != 0 && (rc.bsize & (rc.bsize - 1)) == 0);
        FUZZ_CHECK(rc.last_lba >= 0xFFFFFFFFULL && rc.last_lba != UINT64_MAX);
        const unsigned __int128 bytes = (static_cast<unsigned __int128>(rc.last_lba) + 1) * rc.bsize;
        FUZZ_CHECK(bytes <= UINT64_MAX);
    }
    return 0;
}
