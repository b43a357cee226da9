#pragma once

#include <cstdint>

#include "disk/thing.h"

inline constexpr std::uint64_t kMinutesPerWeek = 10080;
inline constexpr std::uint64_t kReadChunk = 1048576;

void verify(Thing* thing, int list_mode);
void do_verify(Thing* thing, int list_mode);

// Bytes read per minute: a week per pass. A device smaller than a week's
// worth of minutes is read whole in one slice rather than never.
std::uint64_t verify_rate(std::uint64_t capacity);

// Reads length bytes from offset into buffer (kReadChunk bytes of room), in
// reads of at most kReadChunk. Results are not looked at: the reads are the check.
void verify_slice(int fd, std::uint64_t offset, std::uint64_t length, std::uint8_t* buffer);
