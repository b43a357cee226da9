#pragma once

#include <cstdint>

// Controller nodes among /dev/twe0../dev/twa3 at which at least one unit was found.
extern std::int32_t tw_count;

enum TwPathKind : int { TW_PATH_SD, TW_PATH_TWE, TW_PATH_TWA };

std::int32_t tw_probe_units(const char* path, TwPathKind kind);
void scan();
