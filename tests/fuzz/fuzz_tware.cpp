// 3ware answers: the request block as the controller hands it back, on each transport.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "transport/twarelow.h"

namespace {

struct Place {
    TwTransport transport;
    int packet_at;
    int data_at;
    bool status_tested;
};
constexpr Place kPlaces[] = {
    {TwTransport::Sd, 31, 8, false},
    {TwTransport::Twe, 512, 1024, false},
    {TwTransport::Twa, 640, 1536, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    // Byte 0: transport and whether data was asked for; bytes 1-2: the caller's length;
    // the rest: the block, zero beyond.
    const Place& place = kPlaces[(data[0] & 0x7F) % 3];
    const bool data_in = (data[0] & 0x80) == 0;
    const std::size_t length = (data[1] | data[2] << 8) % 4097;
    std::array<std::uint8_t, kTwRequestSize> block{};
    std::memcpy(block.data(), data + 3, std::min(size - 3, block.size()));

    // The caller's buffer, exactly as long as it says, with a known filling.
    std::vector<std::uint8_t> buffer(length, 0xA5);
    const int r = tw_answer(place.transport, block, data_in, buffer);

    const std::uint8_t* packet = &block[static_cast<std::size_t>(place.packet_at)];
    const bool failed = place.status_tested && (packet[4] != 0 || (packet[19] & 0x21) != 0);
    FUZZ_CHECK(r == (failed ? -1 : 0));

    const std::size_t copied = r == 0 && data_in ? std::min<std::size_t>(length, 512) : 0;
    FUZZ_CHECK(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(copied),
                          block.begin() + place.data_at));
    FUZZ_CHECK(std::all_of(buffer.begin() + static_cast<long>(copied), buffer.end(),
                           [](std::uint8_t b) { return b == 0xA5; }));
    return 0;
}
