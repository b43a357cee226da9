// size_text over any 64-bit count: the text fits its buffer and reads back as the count.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t count = 0;
    std::memcpy(&count, data, size < sizeof count ? size : sizeof count);

    const char* text = size_text(count);
    FUZZ_CHECK(std::strlen(text) <= 13);  // the longest is "16777216.0 Tb"

    struct Unit {
        const char* name;
        std::uint64_t below;  // first count of the next unit; 0: none
        int shift;
    };
    static constexpr Unit kUnits[] = {
        {"bytes", 1ULL << 10, 0}, {"Kb", 1ULL << 20, 10}, {"Mb", 1ULL << 30, 20}, {"Gb", 1ULL << 40, 30}, {"Tb", 0, 40}};
    const Unit* unit = kUnits;
    while (unit->below != 0 && count >= unit->below)
        unit++;

    double value = 0;
    char name[8] = "";
    int used = 0;
    FUZZ_CHECK(std::sscanf(text, "%lf %7s%n", &value, name, &used) == 2);
    FUZZ_CHECK(text[used] == '\0');
    FUZZ_CHECK(std::strcmp(name, unit->name) == 0);
    if (unit->shift == 0) {
        FUZZ_CHECK(std::strchr(text, '.') == nullptr);
        FUZZ_CHECK(value == static_cast<double>(count));
    } else {
        // One decimal, rounded: within a twentieth of the exact quotient.
        const char* dot = std::strchr(text, '.');
        FUZZ_CHECK(dot != nullptr && dot[1] >= '0' && dot[1] <= '9' && dot[2] == ' ');
        const double exact = std::ldexp(static_cast<double>(count), -unit->shift);
        FUZZ_CHECK(std::fabs(value - exact) <= 0.05 + exact * 1e-12);
        FUZZ_CHECK(value >= 1.0 && value <= (unit->below ? 1024.0 : 16777216.0));
    }
    return 0;
}
