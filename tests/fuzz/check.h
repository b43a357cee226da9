// Shared by the fuzz targets: a broken property ends the run with a message.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

namespace fuzz {

// Every byte printable (0x20..0x7E).
inline bool printable(const char* s) {
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || static_cast<unsigned char>(*s) > 0x7E)
            return false;
    return true;
}

}  // namespace fuzz
