#pragma once

#include <cstdint>
#include <sys/types.h>

#include "disk/thing.h"
#include "state/verify_state.h"
#include "util/settings.h"

inline constexpr std::uint64_t kMinutesPerWeek = 10080;
inline constexpr std::uint64_t kReadChunk = 1048576;
inline constexpr std::int64_t kMinuteNs = 60'000'000'000;
// Read-error lines per pass before the rest are only counted.
inline constexpr std::uint64_t kErrorLinesPerPass = 10;

// minute_ns is the length of the verifier's minute; only a benchmark that
// needs a pass in reasonable time shortens it. Returns the verifier's pid,
// or 0 when none was started (list mode, a failed fork).
// settings: where the state and the metrics go and whom the mails reach.
pid_t verify(Thing* thing, int list_mode, const Settings& settings, std::int64_t minute_ns = kMinuteNs);
void do_verify(Thing* thing, int list_mode, const Settings& settings, std::int64_t minute_ns = kMinuteNs);

// Bytes read per minute: a week per pass. A device smaller than a week's
// worth of minutes is read whole in one slice rather than never.
std::uint64_t verify_rate(std::uint64_t capacity);
