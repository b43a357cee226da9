#pragma once

#include "transport/lowdev.h"

inline constexpr unsigned long kTwCmdPacketWithData = 0x1F;
inline constexpr unsigned long kTwIoctlFirmwarePassThrough = 0x108;
inline constexpr int kTwRequestSize = 2048;
inline constexpr int kTwPacketSize = 20;

int setup_passthru(std::uint8_t* packet, std::int32_t port, std::int32_t code, std::int32_t* data_in);

int TWARE_cmd_sd(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);
int TWARE_cmd_twe(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);
int TWARE_cmd_9k(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);

LowDev* TWARE_open_sd(const char* path, std::int32_t port);
LowDev* TWARE_open_twe(const char* path, std::int32_t port);
LowDev* TWARE_open_9k(const char* path, std::int32_t port);
