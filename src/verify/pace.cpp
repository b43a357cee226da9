#include "verify/pace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "util/machine.h"

namespace {

// The whole stat file, read afresh (sysfs makes it at each open); false
// when it cannot be read.
bool read_text(const std::string& path, std::string& out) {
    sk::Machine& m = sk::machine();
    const int fd = m.open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    out.clear();
    ssize_t n;
    while ((n = m.read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    m.close(fd);
    return n == 0;
}

}  // namespace

bool parse_disk_stat(const std::string& text, DiskStat& out) {
    // reads, merges, sectors, ticks; writes, merges, sectors, ticks;
    // in flight, io ticks, queue time; discards, merges, sectors, ticks;
    // flushes, ticks. Kernels before 4.18 stop after the first eleven,
    // before 5.5 after fifteen.
    unsigned long long f[17] = {};
    int used = 0;
    const int got = std::sscanf(text.c_str(),
                                "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu%n", &f[0], &f[1], &f[2],
                                &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &used);
    if (got != 11)
        return false;
    const char* rest = text.c_str() + used;
    int more = 0;
    for (int i = 11; i < 17; i++) {
        int n = 0;
        if (std::sscanf(rest, "%llu%n", &f[i], &n) != 1)
            break;
        rest += n;
        more++;
    }
    if (more != 0 && more != 4 && more != 6)
        return false;
    out = {f[2], f[4], f[6], f[8], f[11], f[15]};
    return true;
}

Pace::Pace(const PaceOptions& options, dev_t rdev, const char* smart_dev, Clock clock, Sleeper sleep_until,
           const volatile std::sig_atomic_t* stop)
    : options_(options),
      clock_(clock),
      sleep_until_(sleep_until),
      stop_(stop),
      page_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
    if (!options.idle_aware || rdev == 0)
        return;
    char dir[64];
    std::snprintf(dir, sizeof dir, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
    // A controller's unit: the controller's own work on its disks (its
    // verify, a rebuild) never shows in the kernel's counts.
    if (smart_dev != nullptr && std::strstr(smart_dev, "-d 3ware,") != nullptr)
        return;
    // A stacked device (device mapper, md) shares its disks with whatever
    // else sits on them, which its own counts do not see.
    std::vector<std::string> slaves;
    if (sk::machine().list_dir((std::string(dir) + "/slaves").c_str(), slaves) == 0)
        for (const std::string& s : slaves)
            if (s != "." && s != "..")
                return;
    std::string text;
    DiskStat st;
    const std::string path = std::string(dir) + "/stat";
    if (!read_text(path, text) || !parse_disk_stat(text, st))
        return;
    stat_path_ = path;
}

// The verifier reads without read-ahead, each chunk's reads in the order
// of the disk, and drops the chunk's pages before its next wait: the kernel
// reads every page a read spans that an earlier read since the last wait did
// not bring in. A range that starts or ends inside a page costs the disk
// that page whole; the blocks of a chunk read again one by one cost each
// page once. (The last page of a disk whose size is no multiple of a page
// is read up to the end only: a few sectors counted too many, which only
// hide as many of others'.)
void Pace::read_done(std::uint64_t offset, std::uint64_t bytes, bool through_cache) {
    if (bytes == 0)
        return;
    std::uint64_t from = offset, to = offset + bytes;
    if (through_cache) {
        from = std::max(from / page_ * page_, cached_to_);
        to = (to + page_ - 1) / page_ * page_;
        if (to <= from)
            return;
        cached_to_ = to;
    }
    own_sectors_ += to / 512 + (to % 512 != 0) - from / 512;
}

bool Pace::idle(std::int64_t now) {
    std::string text;
    DiskStat st;
    if (!read_text(stat_path_, text) || !parse_disk_stat(text, st)) {
        // Gone or changed: from now on, the schedule alone.
        stat_path_.clear();
        return false;
    }
    if (!have_base_) {
        // What happened before the first look is not known: busy until a window passes.
        have_base_ = true;
        base_ = st;
        own_sectors_ = 0;
        busy_at_ = now;
        return false;
    }
    // Sectors read beyond our own. The kernel may count our last read only
    // after it returned: the count of others' sectors must pass its most
    // so far to mean a read of theirs.
    const std::int64_t others = static_cast<std::int64_t>(st.read_sectors - base_.read_sectors) -
                                static_cast<std::int64_t>(own_sectors_);
    const std::uint64_t other = (st.writes - base_.writes) + (st.write_sectors - base_.write_sectors) +
                                (st.discards - base_.discards) + (st.flushes - base_.flushes);
    // The verifier has no read of its own in flight while it looks.
    busy_look_ = others > others_seen_ || other != others_other_ || st.in_flight != 0;
    if (busy_look_)
        busy_at_ = now;
    others_seen_ = std::max(others_seen_, others);
    others_other_ = other;
    return now - busy_at_ >= options_.window_ns;
}

void Pace::sleep(std::int64_t due_ns, std::int64_t until_ns) {
    if (on_sleep_)
        until_ns = std::min(until_ns, on_sleep_(due_ns, until_ns));
    sleep_until_(until_ns);
}

bool Pace::wait(std::int64_t due_ns) {
    cached_to_ = 0;
    std::int64_t every = options_.look_ns;
    for (;;) {
        const std::int64_t now = clock_();
        if (now >= due_ns || *stop_)
            return false;
        if (!idle_aware()) {
            sleep(due_ns, due_ns);
            continue;
        }
        if (idle(now))
            return true;
        sleep(due_ns, std::min(due_ns, now + every));
        if (busy_look_)
            every = std::min(every * 2, kLookMaxNs);
    }
}
