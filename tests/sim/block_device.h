// A simulated block device as the kernel presents it to a reader: logical
// block size (BLKSSZGET) and size (BLKGETSIZE64), O_DIRECT rules, medium
// errors, a page cache, time taken by reads, and a device that goes away.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/sim_machine.h"

namespace sim {

class BlockDevice final : public Node {
public:
    static constexpr std::uint64_t kPage = 4096;

    BlockDevice(SimMachine& machine, std::uint64_t size, unsigned block_size = 512);

    // --- how the device behaves
    // Read time: latency per request plus the bytes at this bandwidth (0: no time).
    std::int64_t latency_ns = 0;
    std::uint64_t bytes_per_second = 0;
    // Reads (numbered from 0) that take this much longer: a disk that stalls.
    std::map<std::size_t, std::int64_t> stalls;
    // Unreadable logical blocks. Direct reads that touch one fail with
    // direct_error (the kernel's mapping of a medium error); buffered reads
    // come back short at the page holding it, or fail with EIO when the
    // first page is bad.
    std::set<std::uint64_t> bad_blocks;
    int direct_error = ENODATA;
    // Bad blocks whose direct reads fail with an error of their own (a
    // timeout, a transport error); a read that touches several gets its
    // first one's.
    std::map<std::uint64_t, int> block_errno;
    // Non-zero: O_DIRECT is refused with EINVAL at open (a file system that
    // has no direct I/O) or at the first read (a driver that refuses it).
    bool direct_refused_at_open = false;
    bool direct_refused_at_read = false;
    // Non-zero: every read from now on fails with this errno (the disk went away).
    int gone_errno = 0;
    // Reads after which the device goes away with gone_errno_later (-1: never).
    long reads_until_gone = -1;
    int gone_errno_later = ENODEV;
    // The size it has once it has gone (a disk pulled out has none; another
    // medium has its own); -1: unchanged.
    std::int64_t size_when_gone = -1;

    // The size the device has now (BLKGETSIZE64, and where reads end): a
    // disk that is removed shrinks to 0, one given a new medium changes.
    void set_size(std::uint64_t size) { size_ = size; }

    // --- the kernel's statistics of the disk
    // Others' I/O, for the stat files: from from_ns to to_ns on the clock,
    // 4 KiB requests completed at these rates, and this many in flight
    // meanwhile (reads if it reads at all, else writes), which complete at
    // its end.
    struct OthersIo {
        std::int64_t from_ns = 0;
        std::int64_t to_ns = 0;
        std::uint64_t reads_per_s = 0;
        std::uint64_t writes_per_s = 0;
        unsigned in_flight = 0;
    };
    std::vector<OthersIo> others;
    // The stat file shows the last read of the device only from the second
    // look after it on (the first is read before the kernel counted it).
    bool counts_late = false;
    // The device numbers fstat gives.
    dev_t rdev_numbers = 0;
    // /sys/dev/block/MAJ:MIN/stat and inflight as the kernel writes them now:
    // the reads of this device (through the cache, the pages it had to
    // read) and others'.
    std::string stat_text() const;
    std::string inflight_text() const;

    // --- what happened
    struct Read {
        std::uint64_t offset;
        std::uint64_t count;
        bool direct;
        std::int64_t at_ns;  // on the machine's clock, when the read began
        ssize_t result;
        bool operator==(const Read& o) const {
            return offset == o.offset && count == o.count && direct == o.direct;
        }
    };
    std::vector<Read> reads;
    // What the kernel counted of them: requests and sectors read.
    std::uint64_t own_reads = 0;
    std::uint64_t own_sectors = 0;
    // Of them, what the stat file does not show yet (counts_late).
    std::uint64_t own_reads_unshown = 0;
    std::uint64_t own_sectors_unshown = 0;
    // Page-cache pages of the device (offset / kPage) that are cached now.
    std::set<std::uint64_t> cached;

    // Node
    int open_errno(int flags) const override;
    int ioctl(unsigned long request, void* arg) override;
    ssize_t pread(void* buf, size_t count, off_t offset, long flags) override;
    int fadvise(off_t offset, off_t len, int advice) override;
    mode_t file_type() const override { return S_IFBLK; }
    dev_t rdev() const override { return rdev_numbers; }

private:
    SimMachine& machine_;
    std::uint64_t size_;
    unsigned block_size_;
};

// Gives the device the numbers major:minor and the two statistics files
// of /sys/dev/block/MAJ:MIN.
void add_stat_files(SimMachine& machine, const std::shared_ptr<BlockDevice>& device, unsigned major, unsigned minor);

}  // namespace sim
