#pragma once

#include <cstdint>

#include "disk/thing.h"

inline constexpr std::uint64_t kMinutesPerWeek = 10080;
inline constexpr std::uint64_t kReadChunk = 1048576;

void verify(Thing* thing, int list_mode);
void do_verify(Thing* thing, int list_mode);
