// READ CAPACITY(10) answers: block count and size, and what the probe derives from them.
#include <array>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "disk/scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 8> answer{};
    std::memcpy(answer.data(), data, size < answer.size() ? size : answer.size());

    const ReadCapacity10 rc = parse_read_capacity10(answer);
    const std::uint32_t last = static_cast<std::uint32_t>(answer[0]) << 24 | answer[1] << 16 | answer[2] << 8 | answer[3];
    const std::uint32_t bsize = static_cast<std::uint32_t>(answer[4]) << 24 | answer[5] << 16 | answer[6] << 8 | answer[7];
    FUZZ_CHECK(rc.nblocks == std::uint64_t{last} + 1);
    FUZZ_CHECK(rc.nblocks >= 1 && rc.nblocks <= 1ULL << 32);
    FUZZ_CHECK(rc.bsize == bsize);

    std::uint64_t capacity = 0;
    FUZZ_CHECK(!__builtin_mul_overflow(std::uint64_t{rc.bsize}, rc.nblocks, &capacity));

    // The shift is the highest set bit; it gives back the size only for powers of two.
    const std::int64_t shift = block_shift(rc.bsize);
    FUZZ_CHECK(shift >= 0 && shift <= 31);
    if (rc.bsize > 1)
        FUZZ_CHECK((rc.bsize >> shift) == 1);
    else
        FUZZ_CHECK(shift == 0);
    const bool power_of_two = rc.bsize != 0 && (rc.bsize & (rc.bsize - 1)) == 0;
    FUZZ_CHECK(((std::uint64_t{1} << shift) == rc.bsize) == power_of_two);
    return 0;
}
