#include "verify/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "daemon/skavrel.h"
#include "daemon/title.h"
#include "report/metrics.h"
#include "util/log.h"
#include "util/fd.h"
#include "util/machine.h"
#include "util/util.h"
#include "verify/verify_state.h"

namespace {

constexpr char kModule[] = "verify";
constexpr unsigned kPassPause = 120;
constexpr char kStateDir[] = "/var/lib/skavreld";
// Enough for any logical block size the kernel allows, so O_DIRECT never
// refuses the buffer.
constexpr std::size_t kBufferAlign = 65536;
constexpr unsigned kDefaultBlock = 512;

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::int64_t now_ns() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(std::int64_t t) {
    if (t <= now_ns())
        return;
    timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
    while (sk::machine().clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Errors that mean the disk itself is no longer there.
bool disk_gone(int e) { return e == ENODEV || e == ENXIO; }

enum class ReadEnd { Done, EndOfDevice, Gone };

// One verifier: its device, its buffer, its place in the pass.
class Verifier {
public:
    Verifier(const Thing& thing, int fd, bool direct, std::uint8_t* buffer, std::int64_t minute_ns)
        : dev_(thing.block_dev),
          capacity_(thing.capacity),
          rate_(verify_rate(thing.capacity)),
          fd_(fd),
          direct_(direct),
          buffer_(buffer),
          minute_ns_(minute_ns) {
        int lbs = 0;
        if (sk::machine().ioctl(fd, BLKSSZGET, &lbs) == 0 && lbs >= 512 &&
            static_cast<std::size_t>(lbs) <= kBufferAlign && (lbs & (lbs - 1)) == 0)
            block_ = static_cast<unsigned>(lbs);
        if (!direct_)
            announce_buffered();
        // Without a serial number two disks could share one identity.
        if (prefix != nullptr && thing.serial != nullptr && thing.serial[0] != '\0' && capacity_ != 0) {
            id_ = {thing.model ? thing.model : "", thing.serial, capacity_};
            state_dir_ = std::string(prefix) + kStateDir;
            state_path_ = state_dir_ + "/" + state_file_name(id_);
        }
    }

    [[noreturn]] void run() {
        bool resumed = load_progress();
        for (;;) {
            LOGMSG("do_verify", LOG_INFO_LEVEL, "starting verify of %s at %s per minute", dev_, size_text(rate_));
            if (resumed)
                LOGMSG("do_verify", LOG_INFO_LEVEL, "resuming verify of %s at byte %llu", dev_, ull(progress_.offset));
            else
                progress_ = {};
            resumed = false;
            save_failed_ = false;
            runs_logged_ = std::min(progress_.bad_runs, kErrorLinesPerPass);
            next_uncounted_ = progress_.offset / block_;
            run_next_ = UINT64_MAX;

            std::int64_t start = now_ns();
            while (progress_.offset < capacity_) {
                const std::uint64_t slice = std::min(rate_, capacity_ - progress_.offset);
                read_slice(progress_.offset, slice, start);
                progress_.offset += slice;
                // After the last slice the next pass starts at 0; that is saved below.
                if (progress_.offset < capacity_)
                    save_progress();
                start += minute_ns_;
                sleep_until(start);
                start = std::max(start, now_ns());
            }
            if (progress_.bad_runs > kErrorLinesPerPass)
                LOGMSG("do_verify", LOG_ERROR_LEVEL, "%llu more unreadable ranges on %s not logged",
                       ull(progress_.bad_runs - kErrorLinesPerPass), dev_);
            if (progress_.bad_blocks != 0)
                LOGMSG("do_verify", LOG_ERROR_LEVEL, "verify of %s met %llu unreadable blocks", dev_,
                       ull(progress_.bad_blocks));
            LOGMSG("do_verify", LOG_INFO_LEVEL, "completed verify of %s", dev_);
            progress_ = {};
            save_progress();
            sk::machine().sleep(kPassPause);
        }
    }

private:
    // The saved place of this disk's pass, if there is one to trust.
    bool load_progress() {
        if (state_path_.empty())
            return false;
        std::string text;
        int e = load_state_file(state_path_, text);
        if (e == ENOENT || e == ENOTDIR)
            return false;
        const char* why = nullptr;
        VerifyProgress p;
        if (e != 0)
            why = std::strerror(e);
        else
            switch (parse_state(text, id_, p)) {
            case StateCheck::Ok:
                break;
            case StateCheck::Damaged:
                why = "not a verify state file";
                break;
            case StateCheck::OtherDisk:
                why = "written for another disk";
                break;
            case StateCheck::OffsetBeyond:
                why = "offset beyond the end of the disk";
                break;
            }
        if (why != nullptr) {
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "ignoring verify state %s: %s", state_path_.c_str(), why);
            return false;
        }
        // Slices stay on their k x rate grid whatever the file said.
        p.offset -= p.offset % rate_;
        if (p.offset == 0)
            return false;
        progress_ = p;
        return true;
    }

    void save_progress() {
        if (state_path_.empty())
            return;
        int e = save_state_file(state_dir_, state_path_, format_state(id_, progress_), saved_);
        publish_verify(state_file_name(id_), dev_, id_, progress_);
        saved_ = e == 0;
        if (e != 0 && !save_failed_) {
            save_failed_ = true;
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "can't save verify state %s: %s", state_path_.c_str(),
                   std::strerror(e));
        }
    }

    void announce_buffered() {
        LOGMSG("do_verify", LOG_INFO_LEVEL, "direct reads of %s refused, reading through the page cache", dev_);
        // No read-ahead: what is read is exactly what gets dropped again.
        sk::machine().posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    }

    void go_buffered() {
        sk::Machine& m = sk::machine();
        int flags = m.fcntl(fd_, F_GETFL, 0);
        m.fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
        direct_ = false;
        announce_buffered();
    }

    // Slice [offset, offset + length), widened to whole blocks, in chunks
    // spread evenly over the minute that began at start.
    void read_slice(std::uint64_t offset, std::uint64_t length, std::int64_t start) {
        const std::uint64_t from = offset / block_ * block_;
        const std::uint64_t to = (offset + length + block_ - 1) / block_ * block_;
        const std::uint64_t chunks = (to - from + kReadChunk - 1) / kReadChunk;
        const VerifyProgress before = progress_;
        read_any_ = false;
        ReadEnd end = ReadEnd::Done;
        for (std::uint64_t i = 0; i < chunks && end == ReadEnd::Done; i++) {
            sleep_until(start + static_cast<std::int64_t>(static_cast<std::uint64_t>(minute_ns_) * i / chunks));
            const std::uint64_t at = from + i * kReadChunk;
            end = read_chunk(at, std::min(kReadChunk, to - at));
        }
        if (end == ReadEnd::Gone || (end == ReadEnd::Done && chunks != 0 && !read_any_)) {
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "%s has gone away (%s), its verifier ends", dev_,
                   std::strerror(last_errno_));
            // A later start, which probes the disk afresh, retries this slice.
            progress_ = before;
            progress_.offset = offset;
            save_progress();
            sk::end_exit_now(1);
        }
    }

    ReadEnd read_chunk(std::uint64_t at, std::uint64_t length) {
        sk::Machine& m = sk::machine();
        ssize_t n = m.pread(fd_, buffer_, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINVAL && direct_) {
            go_buffered();
            n = m.pread(fd_, buffer_, length, static_cast<off_t>(at));
        }
        ReadEnd end = ReadEnd::Done;
        if (n == static_cast<ssize_t>(length)) {
            read_any_ = true;
        } else if (n == 0) {
            end = ReadEnd::EndOfDevice;
        } else if (n > 0 && static_cast<std::uint64_t>(n) % block_ != 0) {
            // Only the end of the device cuts a read inside a block.
            read_any_ = true;
            end = ReadEnd::EndOfDevice;
        } else if (n < 0 && disk_gone(errno)) {
            last_errno_ = errno;
            end = ReadEnd::Gone;
        } else {
            // Short or failed: the rest one block at a time, to read what can be
            // read and name what cannot.
            std::uint64_t good = 0;
            if (n > 0) {
                read_any_ = true;
                good = static_cast<std::uint64_t>(n) / block_ * block_;
            } else {
                last_errno_ = errno;
            }
            end = read_blocks(at + good, length - good);
        }
        if (!direct_) {
            // The cache holds whole pages, and so the drop must cover them.
            const std::uint64_t from = at / page_ * page_;
            const std::uint64_t to = (at + length + page_ - 1) / page_ * page_;
            m.posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
        }
        return end;
    }

    ReadEnd read_blocks(std::uint64_t at, std::uint64_t length) {
        sk::Machine& m = sk::machine();
        for (std::uint64_t b = at; b < at + length; b += block_) {
            ssize_t n = m.pread(fd_, buffer_, block_, static_cast<off_t>(b));
            if (n == static_cast<ssize_t>(block_)) {
                read_any_ = true;
                continue;
            }
            if (n >= 0)
                return ReadEnd::EndOfDevice;
            int e = errno;
            last_errno_ = e;
            if (disk_gone(e))
                return ReadEnd::Gone;
            unreadable(b / block_, e);
        }
        return ReadEnd::Done;
    }

    // Counts an unreadable block; the first of each run of them gets a line.
    void unreadable(std::uint64_t block, int e) {
        // Widened slices share their edge blocks: count each block once.
        if (block < next_uncounted_)
            return;
        next_uncounted_ = block + 1;
        progress_.bad_blocks++;
        if (block == run_next_ && e == run_errno_) {
            run_next_ = block + 1;
            return;
        }
        run_next_ = block + 1;
        run_errno_ = e;
        progress_.bad_runs++;
        if (runs_logged_ < kErrorLinesPerPass) {
            runs_logged_++;
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "read error on %s at block %llu: %s", dev_, ull(block),
                   std::strerror(e));
        }
    }

    const char* dev_;
    const std::uint64_t capacity_;
    const std::uint64_t rate_;
    const int fd_;
    bool direct_;
    std::uint8_t* buffer_;
    const std::int64_t minute_ns_;
    unsigned block_ = kDefaultBlock;
    const std::uint64_t page_ = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

    DiskIdentity id_;
    std::string state_dir_;
    std::string state_path_;  // empty: no state kept for this disk
    VerifyProgress progress_;
    bool save_failed_ = false;
    bool saved_ = false;  // the file at state_path_ is the one this verifier saved last

    bool read_any_ = false;
    int last_errno_ = EIO;
    std::uint64_t runs_logged_ = 0;
    std::uint64_t next_uncounted_ = 0;
    std::uint64_t run_next_ = UINT64_MAX;
    int run_errno_ = 0;
};

}  // namespace

std::uint64_t verify_rate(std::uint64_t capacity) {
    std::uint64_t rate = capacity / kMinutesPerWeek;
    return rate == 0 ? capacity : rate;
}

void verify(Thing* thing, int list_mode, std::int64_t minute_ns) {
    if (!list_mode) {
        sk::Machine& m = sk::machine();
        pid_t pid = m.fork();
        if (pid < 0) {
            LOGMSG("verify", LOG_ERROR_LEVEL, "fork");
            return;
        }
        if (pid > 0)
            return;
        if (m.setsid() < 0) {
            LOGMSG("verify", LOG_ERROR_LEVEL, "setsid failed");
            sk::end_exit_now(1);
        }
        m.chdir("/");
        int null_fd = m.open("/dev/null", O_RDWR);
        m.dup2(null_fd, 0);
        m.dup2(null_fd, 1);
        m.dup2(null_fd, 2);
        // A week-long scan must never compete with the machine's own I/O.
        m.ioprio_set_idle();
        set_title("%s verifying", none_if_null(thing->block_dev));
    }
    do_verify(thing, list_mode, minute_ns);
}

void do_verify(Thing* thing, int list_mode, std::int64_t minute_ns) {
    const std::uint64_t rate = verify_rate(thing->capacity);
    if (list_mode) {
        LOGMSG("do_verify", LOG_INFO_LEVEL, "would verify %s at %s per minute", none_if_null(thing->block_dev),
               size_text(rate));
        return;
    }

    // Owned so that a simulated end of the process does not leak it.
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
        static_cast<std::uint8_t*>(std::aligned_alloc(kBufferAlign, kReadChunk)));
    if (!buffer)
        LOGMSG("do_verify", LOG_FATAL_LEVEL, "no memory for the read buffer");
    if (thing->block_dev == nullptr)
        LOGMSG("do_verify", LOG_FATAL_LEVEL, "no block_dev");

    // Direct reads leave the page cache as it was, others' pages included.
    sk::Machine& m = sk::machine();
    bool direct = true;
    int raw = m.open(thing->block_dev, O_RDONLY | O_DIRECT);
    if (raw < 0 && errno == EINVAL) {
        direct = false;
        raw = m.open(thing->block_dev, O_RDONLY);
    }
    if (raw < 0) {
        LOGMSG("do_verify", LOG_ERROR_LEVEL, "can't open %s: %s", thing->block_dev, std::strerror(errno));
        sk::end_exit_now(1);
    }
    sk::Fd fd(raw);
    Verifier(*thing, fd.get(), direct, buffer.get(), minute_ns).run();
}
