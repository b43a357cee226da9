#pragma once

#include <span>

#include "transport/lowdev.h"

inline constexpr unsigned long kTwCmdPacketWithData = 0x1F;
inline constexpr unsigned long kTwIoctlFirmwarePassThrough = 0x108;
inline constexpr int kTwRequestSize = 2048;
inline constexpr int kTwPacketSize = 20;

// The three transports: through a SCSI disk node, /dev/tweN, /dev/twaN (9000 series).
enum class TwTransport { Sd, Twe, Twa };

// Reads the request block that came back from the controller on one path: 0 with the
// smaller of buffer.size() and 512 bytes of the answer sector in buffer (none when the
// command returned no data), or -1 when the 9000 series reported a failure, buffer
// left as it was.
int tw_answer(TwTransport path, std::span<const std::uint8_t, kTwRequestSize> block, bool data_in,
              std::span<std::uint8_t> buffer);

int setup_passthru(std::uint8_t* packet, std::int32_t port, std::int32_t code, std::int32_t* data_in);

int TWARE_cmd_sd(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);
int TWARE_cmd_twe(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);
int TWARE_cmd_9k(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);

LowDev* TWARE_open_sd(const char* path, std::int32_t port);
LowDev* TWARE_open_twe(const char* path, std::int32_t port);
LowDev* TWARE_open_9k(const char* path, std::int32_t port);
