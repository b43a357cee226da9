#pragma once

#include "transport/lowdev.h"

// Four register bytes and room for 248 sectors.
inline constexpr int kAtaCmdBlockSize = 4 + 248 * 512;

LowDev* ATALOpen(const char* path);
int ATALCmd(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);
