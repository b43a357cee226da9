#include "sim/block_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/sysmacros.h>

namespace sim {

BlockDevice::BlockDevice(SimMachine& machine, std::uint64_t size, unsigned block_size)
    : machine_(machine), size_(size), block_size_(block_size) {}

int BlockDevice::open_errno(int flags) const {
    if ((flags & O_DIRECT) && direct_refused_at_open)
        return EINVAL;
    return 0;
}

int BlockDevice::ioctl(unsigned long request, void* arg) {
    if (request == BLKSSZGET) {
        *static_cast<int*>(arg) = static_cast<int>(block_size_);
        return 0;
    }
    if (request == BLKGETSIZE64) {
        *static_cast<std::uint64_t*>(arg) = size_;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

ssize_t BlockDevice::pread(void* buf, size_t count, off_t off, long flags) {
    if (machine_.run_until_ns >= 0 && machine_.now_ns > machine_.run_until_ns)
        throw Ended{Ended::SleepLimit, 0};  // a slow disk that never lets the process sleep
    const bool direct = (flags & O_DIRECT) != 0;
    const std::uint64_t offset = static_cast<std::uint64_t>(off);
    reads.push_back({offset, count, direct, machine_.now_ns, 0});
    auto fail = [&](int e) -> ssize_t {
        reads.back().result = -1;
        errno = e;
        return -1;
    };
    if (reads_until_gone >= 0 && static_cast<long>(reads.size()) > reads_until_gone) {
        gone_errno = gone_errno_later;
        if (size_when_gone >= 0)
            size_ = static_cast<std::uint64_t>(size_when_gone);
    }
    if (gone_errno)
        return fail(gone_errno);
    if (off < 0)
        return fail(EINVAL);
    if (direct) {
        if (direct_refused_at_read)
            return fail(EINVAL);
        // The block layer takes only whole logical blocks into memory aligned to them.
        if (offset % block_size_ || count % block_size_ || reinterpret_cast<std::uintptr_t>(buf) % block_size_)
            return fail(EINVAL);
    }
    if (bytes_per_second)
        machine_.now_ns += latency_ns + static_cast<std::int64_t>(count * 1'000'000'000ULL / bytes_per_second);
    else
        machine_.now_ns += latency_ns;
    if (auto stall = stalls.find(reads.size() - 1); stall != stalls.end())
        machine_.now_ns += stall->second;

    std::uint64_t end = offset >= size_ ? offset : std::min<std::uint64_t>(size_, offset + count);
    std::uint64_t got = end - offset;
    // The page cache reads whole pages: a page holding a bad block fails whole.
    const std::uint64_t unit = direct ? block_size_ : std::max<std::uint64_t>(kPage, block_size_);
    const std::uint64_t from = offset / unit * unit;
    const std::uint64_t to = (end + unit - 1) / unit * unit;
    auto first_bad = bad_blocks.lower_bound(from / block_size_);
    if (got != 0 && first_bad != bad_blocks.end() && *first_bad * block_size_ < to) {
        if (direct) {
            auto own = block_errno.find(*first_bad);
            return fail(own == block_errno.end() ? direct_error : own->second);
        }
        std::uint64_t good_end = *first_bad * block_size_ / unit * unit;
        if (good_end <= offset)
            return fail(EIO);
        got = good_end - offset;
    }
    std::memset(buf, 0, got);
    reads.back().result = static_cast<ssize_t>(got);
    // Through the cache the disk reads the whole pages that are not cached
    // yet, each up to the device's end; then they are.
    std::uint64_t bytes = direct ? got : 0;
    if (!direct)
        for (std::uint64_t p = offset / kPage; p * kPage < offset + got; p++)
            if (cached.insert(p).second)
                bytes += std::min(size_, (p + 1) * kPage) - p * kPage;
    if (bytes != 0) {
        own_reads++;
        own_sectors += (bytes + 511) / 512;
        if (counts_late) {
            // The kernel's counters may take in a request after the reader
            // has its data: this one shows from the second look on.
            own_reads_unshown = 1;
            own_sectors_unshown = (bytes + 511) / 512;
        }
    }
    return static_cast<ssize_t>(got);
}

int BlockDevice::fadvise(off_t offset, off_t len, int advice) {
    if (advice != POSIX_FADV_DONTNEED)
        return 0;
    // Only pages wholly inside the range go, as in the kernel; len 0 runs to the end.
    std::uint64_t first = (static_cast<std::uint64_t>(offset) + kPage - 1) / kPage;
    std::uint64_t end = len == 0 ? UINT64_MAX : (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(len)) / kPage;
    cached.erase(cached.lower_bound(first), first < end ? cached.lower_bound(end) : cached.lower_bound(first));
    return 0;
}

namespace {

// Others' requests completed by t, and in flight at t.
std::uint64_t completed(const BlockDevice::OthersIo& o, std::uint64_t per_s, std::int64_t t) {
    if (t <= o.from_ns)
        return 0;
    return per_s * static_cast<std::uint64_t>(std::min(t, o.to_ns) - o.from_ns) / 1'000'000'000;
}

// A file of /sys whose text the device writes at each read.
class StatFile final : public Node {
public:
    StatFile(std::shared_ptr<BlockDevice> device, bool inflight) : device_(std::move(device)), inflight_(inflight) {}
    bool text(std::string& out) const override {
        out = inflight_ ? device_->inflight_text() : device_->stat_text();
        if (!inflight_)
            device_->own_reads_unshown = device_->own_sectors_unshown = 0;
        return true;
    }
    mode_t file_type() const override { return S_IFREG; }

private:
    std::shared_ptr<BlockDevice> device_;
    bool inflight_;
};

}  // namespace

std::string BlockDevice::stat_text() const {
    // reads, merges, sectors, ticks; writes, merges, sectors, ticks; in
    // flight, io ticks, queue time; discards x 4; flushes, ticks. Times are
    // not kept: 0.
    std::uint64_t f[17] = {};
    f[0] = own_reads - own_reads_unshown;
    f[2] = own_sectors - own_sectors_unshown;
    for (const OthersIo& o : others) {
        std::uint64_t rd = completed(o, o.reads_per_s, machine_.now_ns);
        std::uint64_t wr = completed(o, o.writes_per_s, machine_.now_ns);
        if (machine_.now_ns >= o.to_ns)
            (o.reads_per_s != 0 || o.writes_per_s == 0 ? rd : wr) += o.in_flight;
        f[0] += rd;
        f[2] += rd * 8;
        f[4] += wr;
        f[6] += wr * 8;
    }
    const std::string in = inflight_text();
    unsigned r = 0, w = 0;
    std::sscanf(in.c_str(), "%u %u", &r, &w);
    f[8] = r + w;
    std::string out;
    char buf[32];
    for (int i = 0; i < 17; i++) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%8llu" : " %8llu", static_cast<unsigned long long>(f[i]));
        out += buf;
    }
    return out + "\n";
}

std::string BlockDevice::inflight_text() const {
    unsigned r = 0, w = 0;
    for (const OthersIo& o : others)
        if (o.from_ns <= machine_.now_ns && machine_.now_ns < o.to_ns)
            (o.reads_per_s != 0 || o.writes_per_s == 0 ? r : w) += o.in_flight;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%8u %8u\n", r, w);
    return buf;
}

void add_stat_files(SimMachine& machine, const std::shared_ptr<BlockDevice>& device, unsigned major, unsigned minor) {
    device->rdev_numbers = makedev(major, minor);
    const std::string dir = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    machine.add_node(dir + "/stat", std::make_shared<StatFile>(device, false));
    machine.add_node(dir + "/inflight", std::make_shared<StatFile>(device, true));
}

}  // namespace sim
