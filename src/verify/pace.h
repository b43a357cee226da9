// When the verifier reads: at its schedule, as a week's pass requires, or
// earlier while the disk has nothing else to do. Before a read it looks at
// the kernel's statistics of the disk (/sys/dev/block/MAJ:MIN/stat): I/O
// beyond its own reads, completed lately or in flight, makes it wait for
// its schedule; an idle disk lets it read ahead. Where the kernel cannot
// tell others' I/O, it reads at its schedule only.
#pragma once

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Others' I/O completed this recently makes the disk busy.
inline constexpr std::int64_t kIdleWindowNs = 500'000'000;
// How often a verifier waiting for the disk to go idle looks at it again:
// at first; each look that finds others at work doubles the time to the
// next, up to kLookMaxNs, so that a disk busy for days costs few looks.
inline constexpr std::int64_t kLookNs = 100'000'000;
inline constexpr std::int64_t kLookMaxNs = 10'000'000'000;
// Each read ahead of the schedule: a foreground request that arrives
// meanwhile waits for at most this much. A multiple of every logical block
// size the verifier's buffer allows. Reads at the schedule are larger
// (kReadChunk): under load each read costs a seek, and fewer of them cost
// the others less.
inline constexpr std::uint64_t kPacedRead = 256 * 1024;
// A wait at least this long lets the verifier give back its buffer.
inline constexpr std::int64_t kLongSleepNs = 1'000'000'000;
// Verifiers started together make their first reads this far apart.
inline constexpr std::int64_t kTurnNs = 10'000'000'000;

struct PaceOptions {
    bool idle_aware = true;  // false: at the schedule only, whatever the disk does
    unsigned turn = 0;       // the first read waits turn x kTurnNs
    std::int64_t window_ns = kIdleWindowNs;
    std::int64_t look_ns = kLookNs;
    std::uint64_t read_size = kPacedRead;  // of a read ahead
};

// The disk's counters as the stat file gives them; absent fields (older
// kernels) stay 0.
struct DiskStat {
    std::uint64_t read_sectors = 0;
    std::uint64_t writes = 0;
    std::uint64_t write_sectors = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t discards = 0;
    std::uint64_t flushes = 0;
};

// False when the text is not a stat file of the block layer.
bool parse_disk_stat(const std::string& text, DiskStat& out);

class Pace {
public:
    using Clock = std::int64_t (*)();
    using Sleeper = void (*)(std::int64_t until_ns);

    // rdev: the disk's device numbers; stacked (a device on others'
    // slaves) or behind a RAID controller (smart_dev names one): no look.
    Pace(const PaceOptions& options, dev_t rdev, const char* smart_dev, Clock clock, Sleeper sleep_until,
         const volatile std::sig_atomic_t* stop);

    // Whether the disk's other I/O decides when the verifier reads.
    bool idle_aware() const { return !stat_path_.empty(); }
    // Returns when a read due at due_ns may be made: at due_ns, earlier
    // once the disk is idle (then true: the read is ahead of the schedule),
    // or at once when a stop is asked for. Called before each chunk, once
    // the pages of the chunk before have been dropped from the cache.
    bool wait(std::int64_t due_ns);
    // Called before each sleep of a wait, with the time the read is due and
    // the time the sleep would end; returns when to wake instead (no later),
    // so that a wait of days still lets the verifier save and mail.
    using SleepHook = std::function<std::int64_t(std::int64_t due_ns, std::int64_t until_ns)>;
    void on_sleep(SleepHook f) { on_sleep_ = std::move(f); }
    // A pass begins (or resumes) now, elapsed_ns after it started: slice k
    // is due k minutes after its start.
    void begin_pass(std::int64_t now_ns, std::int64_t elapsed_ns) { anchor_ = now_ns - elapsed_ns; }
    // When the slice at offset_ns into the pass (k minutes for slice k) is
    // due: a minute after the slice before (the least pace, as with fixed
    // pacing) or, when the verifier is ahead, at its place in the week.
    std::int64_t due(std::int64_t minute_after_last, std::int64_t offset_ns) const {
        return idle_aware() ? std::max(minute_after_last, anchor_ + offset_ns) : minute_after_last;
    }
    // The verifier's own read of bytes at offset, which the disk's counters
    // include: through the page cache as the whole pages it spans, less
    // those still cached from a read since the last wait.
    void read_done(std::uint64_t offset, std::uint64_t bytes, bool through_cache);

private:
    // True when the disk has been idle for the window.
    bool idle(std::int64_t now);
    bool busy_look_ = false;  // the last look found others at work
    void sleep(std::int64_t due_ns, std::int64_t until_ns);
    SleepHook on_sleep_;

    PaceOptions options_;
    std::string stat_path_;  // empty: the kernel tells nothing usable
    Clock clock_;
    Sleeper sleep_until_;
    const volatile std::sig_atomic_t* stop_;
    bool have_base_ = false;
    DiskStat base_;
    std::uint64_t own_sectors_ = 0;
    std::uint64_t page_;
    std::uint64_t cached_to_ = 0;  // end of the pages read through the cache since the last wait
    std::int64_t others_seen_ = 0;  // the most of others' read sectors counted so far
    std::uint64_t others_other_ = 0;  // writes, discards, flushes so far
    std::int64_t busy_at_ = 0;
    std::int64_t anchor_ = 0;
};
