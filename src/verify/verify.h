#pragma once

#include <cstdint>
#include <sys/types.h>

#include "disk/thing.h"
#include "state/verify_state.h"
#include "util/settings.h"
#include "verify/pace.h"

inline constexpr std::uint64_t kMinutesPerWeek = 10080;
// The reads of today's fixed pacing (PaceOptions::idle_aware off).
inline constexpr std::uint64_t kReadChunk = 1048576;
inline constexpr std::int64_t kMinuteNs = 60'000'000'000;
// Today's pacing, for a comparison: at the schedule only, in 1 MiB reads.
inline PaceOptions fixed_pace() {
    PaceOptions o;
    o.idle_aware = false;
    o.read_size = kReadChunk;
    return o;
}
// Read-error lines per pass before the rest are only counted.
inline constexpr std::uint64_t kErrorLinesPerPass = 10;

// minute_ns is the length of the verifier's minute; only a benchmark that
// needs a pass in reasonable time shortens it. pace: whether the disk's
// other I/O decides when it reads (the default), the size of its reads, and
// its turn among verifiers started together. Returns the verifier's pid,
// or 0 when none was started (list mode, a failed fork).
// settings: where the state and the metrics go and whom the mails reach.
pid_t verify(Thing* thing, int list_mode, const Settings& settings, std::int64_t minute_ns = kMinuteNs,
             const PaceOptions& pace = {});
void do_verify(Thing* thing, int list_mode, const Settings& settings, std::int64_t minute_ns = kMinuteNs,
             const PaceOptions& pace = {});

// Bytes read per minute: a week per pass. A device smaller than a week's
// worth of minutes is read whole in one slice rather than never.
std::uint64_t verify_rate(std::uint64_t capacity);
