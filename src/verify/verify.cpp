#include "verify/verify.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "report/mail.h"
#include "report/metrics.h"
#include "report/outbox.h"
#include "state/verify_state.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/proc_stat.h"
#include "util/title.h"
#include "util/util.h"
#include "verify/pace.h"

namespace {

constexpr char kModule[] = "verify";
// Enough for any logical block size the kernel allows, so O_DIRECT never
// refuses the buffer.
constexpr std::size_t kBufferAlign = 65536;
constexpr unsigned kDefaultBlock = 512;
// A failing disk may take seconds to refuse each read, so the work on a bad
// area is bounded: after this many unreadable blocks in a row, the rest of
// their 1 MiB chunk is passed over unread. Sixteen is two bad 4 KiB sectors
// of a disk with 512-byte blocks: one bad physical sector alone (eight such
// blocks) is still read around.
constexpr std::uint64_t kBadRun = 16;
// Unreadable blocks in one chunk, in a row or not, after which its rest is
// passed over as well.
constexpr std::uint64_t kBadPerChunk = 64;
// Reads refused for want of memory or a busy device are tried this often,
// a second apart.
constexpr int kTransientTries = 3;
// Whatever it waits for, a verifier saves its place and its figures at
// least this often (a real minute, whatever its own minute): the status
// and the alerts tell a waiting verifier from a stalled one by them.
constexpr std::int64_t kFreshNs = 60'000'000'000;
constexpr std::int64_t kPassPauseNs = static_cast<std::int64_t>(kPassPauseSeconds) * 1'000'000'000;

// Set by SIGTERM (a stop of the service, or the daemon ending a verifier):
// the verifier saves its place and ends.
volatile std::sig_atomic_t stop_requested = 0;
void on_stop_signal(int) { stop_requested = 1; }

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::int64_t now_ns() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Wall-clock seconds, for the state file's times.
std::uint64_t wall_s() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
}

// Returns early when a stop is asked for, also one asked for before it
// began (during a read or a mail), whose signal no longer wakes it.
void sleep_until(std::int64_t t) {
    if (t <= now_ns())
        return;
    timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
    while (!stop_requested && sk::machine().clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// What a failed read says. The block layer turns a failed request into one
// errno (blk_status): a medium error, a protection or checksum error, a
// timeout, a transport or target failure all mean the blocks could not be
// read. An offline device, one without its medium or with no device behind
// the node has gone. Want of memory or a busy device passes. Anything else
// (ESPIPE, EINVAL after direct reads were given up, EBADF, EFAULT,
// EOPNOTSUPP, a reservation held by another host) says nothing about the
// surface.
enum class ReadError { Unreadable, Gone, Transient, Other };

ReadError classify(int e) {
    switch (e) {
    case EIO:        // I/O error: what most failures become
    case ENODATA:    // medium error
    case EILSEQ:     // protection information did not match
    case EBADMSG:    // data that failed its check
    case ETIMEDOUT:  // the command timed out
    case ENOLINK:    // recoverable transport error
    case EREMOTEIO:  // critical target error
    case ETIME:      // command duration limit exceeded
        return ReadError::Unreadable;
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
        return ReadError::Gone;
    case EAGAIN:
    case ENOMEM:
    case EBUSY:
    case EINTR:
        return ReadError::Transient;
    default:
        return ReadError::Other;
    }
}

// What the reading asks of the pass it serves.
class PassHooks {
public:
    // Ends the process, its place saved, when a stop is asked for.
    virtual void stop_if_asked() = 0;
    [[noreturn]] virtual void gone_away(const char* why) = 0;
    // A read failed in a way that says nothing about the disk's surface.
    [[noreturn]] virtual void cant_read(int e) = 0;

protected:
    ~PassHooks() = default;
};

// The reading of a disk's surface: reads into one buffer (direct, or through
// the page cache where direct reads are refused), unreadable blocks counted
// once each and logged by their runs, bad areas passed over, the end and the
// size of the device. It counts into the pass's progress; the blocks before
// next() are counted already (the edge a slice shares with the one before,
// or what a verifier before this one counted) and are not counted again.
class Surface {
public:
    Surface(const char* dev, int fd, bool direct, std::uint8_t* buffer, std::size_t buffer_size, Pace& pace,
            VerifyProgress& counts, PassHooks& pass)
        : dev_(dev),
          fd_(fd),
          direct_(direct),
          buffer_(buffer),
          buffer_size_(buffer_size),
          pace_(pace),
          progress_(counts),
          pass_(pass) {
        sk::Machine& m = sk::machine();
        int lbs = 0;
        if (m.ioctl(fd, BLKSSZGET, &lbs) == 0 && lbs >= 512 && static_cast<std::size_t>(lbs) <= kBufferAlign &&
            (lbs & (lbs - 1)) == 0)
            block_ = static_cast<unsigned>(lbs);
        size_known_ = m.ioctl(fd, BLKGETSIZE64, &size_) == 0;
        if (!direct_)
            announce_buffered();
    }

    unsigned block() const { return block_; }
    std::uint64_t next() const { return next_; }
    void set_next(std::uint64_t block) { next_ = block; }
    // A pass begins or resumes: its ranges logged so far, no run under way.
    void begin_pass() {
        runs_logged_ = std::min(progress_.bad_runs, kErrorLinesPerPass);
        run_next_ = UINT64_MAX;
    }

    // Reading ahead needs only the head of the buffer: what a larger read
    // touched beyond it goes back.
    void keep_head(std::size_t bytes) {
        if (buffer_touched_ > bytes) {
            sk::machine().madvise_dontneed(buffer_ + bytes, buffer_size_ - bytes);
            buffer_touched_ = bytes;
        }
    }

    // A verifier sleeps most of its time: its buffer's pages go back to the
    // system meanwhile, and come back (zeroed) at the next read.
    void release_buffer() {
        if (buffer_touched_ != 0)
            sk::machine().madvise_dontneed(buffer_, buffer_size_);
        buffer_touched_ = 0;
    }

    // False at the end of the device.
    bool read_chunk(std::uint64_t at, std::uint64_t length) {
        chunk_bad_ = 0;
        ssize_t n = read_at(at, length);
        bool more = true;
        if (n == static_cast<ssize_t>(length)) {
            read_fine(at, length);
        } else if (n == 0) {
            check_size();
            more = false;
        } else if (n > 0 && static_cast<std::uint64_t>(n) % block_ != 0) {
            // Only the end of the device cuts a read inside a block.
            read_fine(at, static_cast<std::uint64_t>(n));
            more = false;
        } else if (n < 0 && area_goes_on(at)) {
            skip(at, at + length);
        } else {
            // Short or failed: the rest one block at a time, to read what can
            // be read and name what cannot. Blocks counted before (the edge a
            // slice shares with the one before, or before a restart) are not
            // read again.
            std::uint64_t good = 0;
            if (n > 0) {
                good = static_cast<std::uint64_t>(n);
                read_fine(at, good);
            }
            const std::uint64_t counted = std::max(at + good, std::min(next_ * block_, at + length));
            more = read_blocks(counted, at + length);
        }
        if (!direct_) {
            // The cache holds whole pages, and so the drop must cover them.
            const std::uint64_t from = at / page_ * page_;
            const std::uint64_t to = (at + length + page_ - 1) / page_ * page_;
            sk::machine().posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                                        POSIX_FADV_DONTNEED);
        }
        return more;
    }

    // The bad area passed over ends (a read succeeded, another run began,
    // the pass or the verifier ends): one line for it, beside its run's.
    void end_area() {
        if (area_skipped_ != 0 && run_logged_)
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "skipped %llu blocks of a bad area on %s at block %llu",
                   ull(area_skipped_), dev_, ull(area_first_));
        area_skipped_ = 0;
    }

private:
    // Blocks [from, to) one by one; false at the end of the device.
    bool read_blocks(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t b = from; b < to; b += block_) {
            pass_.stop_if_asked();
            ssize_t n = read_at(b, block_);
            if (n == static_cast<ssize_t>(block_)) {
                read_fine(b, block_);
                continue;
            }
            if (n >= 0) {
                check_size();
                return false;
            }
            unreadable(b / block_, read_errno_);
            if (run_length_ >= kBadRun || chunk_bad_ >= kBadPerChunk) {
                skip(b + block_, to);
                return true;
            }
        }
        return true;
    }

    // One read: what it returned, or -1 with read_errno_ set when the
    // blocks could not be read. A disk gone, or an error that says nothing
    // about the surface, ends the verifier here.
    ssize_t read_at(std::uint64_t at, std::uint64_t length) {
        sk::Machine& m = sk::machine();
        for (int tries = 1;; tries++) {
            buffer_touched_ = std::max<std::size_t>(buffer_touched_, length);
            ssize_t n = m.pread(fd_, buffer_, length, static_cast<off_t>(at));
            if (n >= 0) {
                // Through the cache the disk reads whole pages.
                pace_.read_done(at, static_cast<std::uint64_t>(n), !direct_);
                return n;
            }
            const int e = errno;
            if (e == EINVAL && direct_) {
                go_buffered();
                continue;
            }
            const ReadError kind = classify(e);
            if (kind == ReadError::Unreadable) {
                // A disk pulled out fails its reads too; then it has no size.
                check_size();
                read_errno_ = e;
                return -1;
            }
            if (kind == ReadError::Gone)
                pass_.gone_away(std::strerror(e));
            if (kind == ReadError::Transient && tries < kTransientTries) {
                sleep_until(now_ns() + 1'000'000'000);
                pass_.stop_if_asked();
                continue;
            }
            pass_.cant_read(e);
        }
    }

    // A disk removed or given another medium has another size now, or none.
    void check_size() {
        std::uint64_t size = 0;
        if (sk::machine().ioctl(fd_, BLKGETSIZE64, &size) != 0)
            return;
        if (size_known_ ? size != size_ : size == 0) {
            char why[64];
            std::snprintf(why, sizeof why, "size now %llu bytes", ull(size));
            pass_.gone_away(why);
        }
    }

    void read_fine(std::uint64_t at, std::uint64_t length) {
        next_ = std::max(next_, (at + length + block_ - 1) / block_);
        end_area();
    }

    // Counts an unreadable block; the first of each run of them gets a line.
    void unreadable(std::uint64_t block, int e) {
        if (block < next_)
            return;
        next_ = block + 1;
        progress_.bad_blocks++;
        chunk_bad_++;
        if (block == run_next_ && e == run_errno_) {
            run_next_ = block + 1;
            run_length_++;
            if (run_range_ < progress_.ranges.size())
                progress_.ranges[run_range_].count++;
            return;
        }
        end_area();
        run_next_ = block + 1;
        run_errno_ = e;
        run_length_ = 1;
        progress_.bad_runs++;
        run_range_ = progress_.ranges.size();
        if (run_range_ < kStateRanges)
            progress_.ranges.push_back({block, 1});
        run_logged_ = runs_logged_ < kErrorLinesPerPass;
        if (run_logged_) {
            runs_logged_++;
            log_next_block(block);
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "read error on %s at block %llu: %s", dev_, ull(block),
                   std::strerror(e));
        }
    }

    // Whether a failed chunk read goes on with the bad area just passed over:
    // then it is passed over whole, without a read of each block. A chunk
    // that starts with a block counted before (the edge its slice shares
    // with the one before) may fail for that block alone: it is read.
    bool area_goes_on(std::uint64_t at) const {
        return area_skipped_ != 0 && read_errno_ == run_errno_ && at / block_ == run_next_ && at / block_ >= next_;
    }

    // Passes over [from, to) of a bad area: not read, so neither good nor
    // unreadable, and counted as skipped.
    void skip(std::uint64_t from, std::uint64_t to) {
        const std::uint64_t first = std::max(from / block_, next_);
        const std::uint64_t end = to / block_;
        if (end <= first)
            return;
        if (area_skipped_ == 0)
            area_first_ = first;
        area_skipped_ += end - first;
        progress_.skipped_blocks += end - first;
        next_ = end;
        run_next_ = end;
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

    const char* dev_;
    const int fd_;
    bool direct_;
    std::uint8_t* buffer_;
    const std::size_t buffer_size_;
    std::size_t buffer_touched_ = 0;  // bytes of it used since they were last given back
    Pace& pace_;
    VerifyProgress& progress_;
    PassHooks& pass_;
    unsigned block_ = kDefaultBlock;
    std::uint64_t size_ = 0;  // of the device when it was opened
    bool size_known_ = false;
    const std::uint64_t page_ = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t next_ = 0;  // first block not yet counted
    int read_errno_ = EIO;
    std::uint64_t chunk_bad_ = 0;
    std::uint64_t runs_logged_ = 0;
    std::uint64_t run_next_ = UINT64_MAX;
    int run_errno_ = 0;
    std::uint64_t run_length_ = 0;
    std::size_t run_range_ = 0;  // its place in progress_.ranges, if it has one
    bool run_logged_ = false;
    std::uint64_t area_first_ = 0;
    std::uint64_t area_skipped_ = 0;
};

// One verifier's pass: its schedule and pacing, its state, its warnings.
class Verifier final : PassHooks {
public:
    Verifier(const Thing& thing, const Settings& settings, std::uint8_t* buffer, std::size_t buffer_size,
             std::int64_t minute_ns, const PaceOptions& pace)
        : settings_(settings),
          dev_(thing.block_dev),
          smart_dev_(thing.smart_dev),
          capacity_(thing.capacity),
          rate_(verify_rate(thing.capacity)),
          buffer_(buffer),
          buffer_size_(buffer_size),
          minute_ns_(minute_ns),
          pace_options_(pace),
          chunk_(pace.read_size),
          turn_end_(now_ns() + kTurnNs * pace.turn) {
        // The block size is the device's, once it is open.
        disk_ = {dev_, thing.smart_dev ? thing.smart_dev : "", thing.model ? thing.model : "",
                 thing.serial ? thing.serial : "", thing.firmware ? thing.firmware : "", capacity_, 0};
        if (!settings_.state_dir.empty() && verify_identity(thing, id_)) {
            state_dir_ = settings_.state_dir;
            state_name_ = state_file_name(id_);
            state_path_ = state_dir_ + "/" + state_name_;
        }
    }

    [[noreturn]] void run() {
        bool resumed = load_progress();
        started_ = process_start_time(sk::machine().getpid());
        // Before its turn: its pid and start in the state, fresh figures, and
        // the warnings a verifier before this one could not mail (a restart
        // or a reboot is a fresh chance). Only the first read waits.
        if (turn_end_ > now_ns()) {
            doing(VerifyActivity::Turn, turn_end_);
            save_progress();
        }
        if (progress_.pending & kPendingWarnings)
            send_pending();
        wait_until(turn_end_);
        stop_if_asked();
        doing(VerifyActivity::Reading, 0);
        // At its turn: what sits at the disk's name is looked at now.
        open_device();
        resumed = settle_progress(resumed);
        bool first = true;
        for (;;) {
            LOGMSG("do_verify", LOG_INFO_LEVEL, "starting verify of %s at %s per minute", dev_, size_text(rate_));
            // A pass saved at its start (a completed one leaves offset 0) begins quietly.
            if (resumed && progress_.offset != 0)
                LOGMSG("do_verify", LOG_INFO_LEVEL, "resuming verify of %s at byte %llu", dev_, ull(progress_.offset));
            if (!resumed) {
                if (first)
                    rest_until_week_over();
                start_pass();
            }
            resumed = false;
            first = false;
            save_failed_ = false;
            mail_failed_ = false;
            surface_->begin_pass();

            std::int64_t start = now_ns();
            std::int64_t due = start;
            pace_->begin_pass(start, pass_elapsed_ns());
            while (progress_.offset < capacity_) {
                const std::uint64_t slice = std::min(rate_, capacity_ - progress_.offset);
                read_slice(progress_.offset, slice, start);
                // The disk answers: its going, should it go again, is news again.
                progress_.mailed &= ~static_cast<std::uint32_t>(kMailedGone);
                progress_.offset += slice;
                // After the last slice the next pass starts at 0; that is saved below.
                if (progress_.offset < capacity_) {
                    // Read ahead, slices may come many a second: a save at
                    // most every half minute then, but at once for what a
                    // slice met, and before any wait of more than a moment.
                    if (!slice_ahead_ || now_ns() - saved_at_ >= kMinuteNs / 2 ||
                        progress_.bad_blocks != slice_before_.bad_blocks ||
                        progress_.skipped_blocks != slice_before_.skipped_blocks)
                        save_progress();
                    else
                        unsaved_ = true;
                    if (progress_.bad_blocks != 0 && !(progress_.mailed & kMailedUnreadable))
                        unreadable_met();
                    else if (mail_due())
                        send_pending();
                }
                due = pace_->due(start + minute_ns_, minutes_into_pass(progress_.offset) * minute_ns_);
                // The last slice read ahead completes the pass at once: it
                // rests, saved, until its week is over.
                if (progress_.offset < capacity_ || !pace_->idle_aware())
                    pace_->wait(due);
                stop_if_asked();
                // A slice that ran long moves the schedule on: no burst to
                // catch up; only an idle disk lets the verifier read ahead.
                start = pace_->idle_aware() ? now_ns() : std::max(due, now_ns());
            }
            surface_->end_area();
            if (progress_.bad_runs > kErrorLinesPerPass)
                LOGMSG("do_verify", LOG_ERROR_LEVEL, "%llu more unreadable ranges on %s not logged",
                       ull(progress_.bad_runs - kErrorLinesPerPass), dev_);
            if (progress_.bad_blocks != 0)
                LOGMSG("do_verify", LOG_ERROR_LEVEL, "verify of %s met %llu unreadable blocks", dev_,
                       ull(progress_.bad_blocks));
            if (progress_.skipped_blocks != 0)
                LOGMSG("do_verify", LOG_ERROR_LEVEL, "verify of %s skipped %llu blocks of bad areas", dev_,
                       ull(progress_.skipped_blocks));
            LOGMSG("do_verify", LOG_INFO_LEVEL, "completed verify of %s", dev_);
            pass_completed();
            metrics_dir_.close();
            // A pass that ran ahead ends early; the next starts on the schedule.
            surface_->release_buffer();
            doing(VerifyActivity::Resting, due + kPassPauseNs);
            wait_until(due);
            stop_if_asked();
            // The pause is one sleep: its figures are fresh as it begins.
            if (now_ns() - saved_at_ >= kLongSleepNs)
                save_progress();
            sk::machine().sleep(kPassPauseSeconds);
            stop_if_asked();
        }
    }

private:
    // ---- the schedule

    // How long ago this pass started, by the wall clock; when that is not
    // known (a state file of an older version, a clock set back), the pass
    // is taken to be on its schedule.
    std::int64_t pass_elapsed_ns() {
        const std::uint64_t now = wall_s();
        const std::uint64_t started = progress_.pass_started;
        if (started != 0 && started <= now)
            return static_cast<std::int64_t>(now - started) * 1'000'000'000;
        return minutes_into_pass(progress_.offset) * minute_ns_;
    }

    // A verifier started while the last pass rests (it ran ahead, and a
    // reload or a restart came before its week was over) rests on: the next
    // pass starts a week and the pause after the last one started.
    void rest_until_week_over() {
        const std::uint64_t started = progress_.last_pass_started;
        const std::uint64_t now = wall_s();
        if (started == 0 || started > now)
            return;
        const std::int64_t left = static_cast<std::int64_t>(kMinutesPerWeek) * minute_ns_ +
                                  static_cast<std::int64_t>(kPassPauseSeconds) * 1'000'000'000 -
                                  static_cast<std::int64_t>(now - started) * 1'000'000'000;
        if (left > 0) {
            doing(VerifyActivity::Resting, now_ns() + left);
            wait_until(now_ns() + left);
            stop_if_asked();
        }
    }

    // The slice that begins at offset is due this many minutes into the pass.
    std::int64_t minutes_into_pass(std::uint64_t offset) const {
        return static_cast<std::int64_t>((offset + rate_ - 1) / rate_);
    }

    // ---- the state file

    // The saved place of this disk's pass, if there is one to trust: true
    // when it is in the middle of a pass.
    bool load_progress() {
        if (state_path_.empty())
            return false;
        StateDir d = open_state_dir(state_dir_);
        if (d.refused != nullptr) {
            refuse_dir(d.refused);
            return false;
        }
        const char* why = nullptr;
        std::string text;
        int e = d.error;
        if (d.fd >= 0) {
            dir_.emplace(d.fd);
            e = load_state_at(d.fd, state_name_, text);
        }
        if (e == ENOENT || e == ENOTDIR)
            return false;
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
        progress_ = p;
        return p.offset != 0 || p.next_block != 0;
    }

    // The device open, the saved place checked against its blocks: true
    // when the pass resumes.
    bool settle_progress(bool resumed) {
        const unsigned block = surface_->block();
        disk_.block_size = block;
        if (!resumed && progress_.offset == 0 && progress_.next_block == 0)
            return false;
        if (progress_.block_size != 0 && progress_.block_size != block) {
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "ignoring verify state %s: %s", state_path_.c_str(),
                   "written for another block size");
            progress_ = VerifyProgress{};
            return false;
        }
        // What was counted of the slice that starts there: at least its
        // first block, which the slice before shared (a file of the first
        // version knows no more), at most the slice.
        const std::uint64_t first = progress_.offset / block;
        const std::uint64_t end = (std::min(progress_.offset + rate_, capacity_) + block - 1) / block;
        surface_->set_next(std::clamp(progress_.next_block, first, end));
        return progress_.offset != 0 || surface_->next() != 0;
    }

    // Direct reads leave the page cache as it was, others' pages included.
    // Not blocking: whatever sits at the name (a FIFO) is looked at first.
    void open_device() {
        sk::Machine& m = sk::machine();
        bool direct = true;
        int raw = m.open(dev_, O_RDONLY | O_DIRECT | O_NONBLOCK);
        if (raw < 0 && errno == EINVAL) {
            direct = false;
            raw = m.open(dev_, O_RDONLY | O_NONBLOCK);
        }
        if (raw < 0) {
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "can't open %s: %s", dev_, std::strerror(errno));
            sk::end_exit_now(1);
        }
        fd_ = sk::Fd(raw);
        struct stat st;
        if (m.fstat(fd_.get(), &st) != 0) {
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "can't open %s: %s", dev_, std::strerror(errno));
            sk::end_exit_now(1);
        }
        if (!S_ISBLK(st.st_mode)) {
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "%s is not a block device, not verified", dev_);
            sk::end_exit_now(1);
        }
        m.fcntl(fd_.get(), F_SETFL, m.fcntl(fd_.get(), F_GETFL, 0) & ~O_NONBLOCK);
        pace_.emplace(pace_options_, st.st_rdev, smart_dev_, now_ns, sleep_until, &stop_requested);
        pace_->on_sleep([this](std::int64_t due, std::int64_t until) { return pace_sleeps(due, until); });
        surface_.emplace(dev_, fd_.get(), direct, buffer_, buffer_size_, *pace_, progress_, static_cast<PassHooks&>(*this));
    }

    void save_progress() {
        saved_at_ = now_ns();
        unsaved_ = false;
        if (state_path_.empty())
            return;
        // Before the device is open, the place as it was loaded.
        if (surface_) {
            progress_.next_block = surface_->next();
            progress_.block_size = surface_->block();
        }
        progress_.device = dev_;
        progress_.pid = sk::machine().getpid();
        progress_.started = started_;
        progress_.updated = wall_s();
        progress_.activity = doing_;
        progress_.activity_until = 0;
        if (doing_until_ > 0) {
            const std::int64_t left = std::max<std::int64_t>(doing_until_ - now_ns(), 0);
            progress_.activity_until = progress_.updated + static_cast<std::uint64_t>((left + 999'999'999) / 1'000'000'000);
        }
        int e;
        if (!dir_) {
            // Made or mended since the start, perhaps.
            StateDir d = open_state_dir(state_dir_);
            if (d.refused != nullptr) {
                refuse_dir(d.refused);
                return;
            }
            if (d.fd >= 0)
                dir_.emplace(d.fd);
            e = d.error;
        }
        if (dir_)
            e = save_state_at(dir_->get(), state_name_, format_state(id_, progress_), saved_);
        publish_verify(settings_, state_name_, dev_, id_, progress_, &metrics_dir_);
        saved_ = e == 0;
        if (e != 0 && !save_failed_) {
            save_failed_ = true;
            LOGMSG("do_verify", LOG_ERROR_LEVEL, "can't save verify state %s: %s", state_path_.c_str(),
                   std::strerror(e));
        }
    }

    // Anyone who could write into the directory could make a disk skip
    // most of a pass: no state is kept there at all.
    void refuse_dir(const char* why) {
        LOGMSG("do_verify", LOG_ERROR_LEVEL, "ignoring verify state directory %s: %s", state_dir_.c_str(), why);
        state_path_.clear();
    }

    // ---- the pass and its moments

    void start_pass() {
        VerifyProgress& p = progress_;
        p.offset = p.bad_blocks = p.bad_runs = p.skipped_blocks = 0;
        p.ranges.clear();
        surface_->set_next(0);
        p.pass_started = wall_s();
        if (p.first_started == 0 && p.passes == 0)
            p.first_started = p.pass_started;
    }

    // The pass is over: its figures become the last pass's, and the next
    // starts clean, its first unreadable blocks to be told again.
    void pass_completed() {
        VerifyProgress& p = progress_;
        const bool bad = p.bad_blocks != 0;
        // The last pass's completed-pass warning still waits: its figures,
        // about to give way to this pass's, are held for it.
        const bool waiting = (p.pending & kPendingPassCompleted) != 0;
        if (waiting && p.last_bad_blocks != 0) {
            if (p.held_passes == 0) {
                p.held_ranges = p.last_ranges;
                p.held_pass_started = p.last_pass_started;
            }
            p.held_passes++;
            p.held_bad_blocks += p.last_bad_blocks;
            p.held_bad_runs += p.last_bad_runs;
            p.held_skipped_blocks += p.last_skipped_blocks;
            p.held_completed = p.last_completed;
        }
        p.last_completed = wall_s();
        p.last_bad_blocks = p.bad_blocks;
        p.last_skipped_blocks = p.skipped_blocks;
        p.last_bad_runs = p.bad_runs;
        p.last_ranges = p.ranges;
        p.last_pass_started = p.pass_started;
        p.passes++;
        p.offset = p.bad_blocks = p.bad_runs = p.skipped_blocks = 0;
        p.ranges.clear();
        p.pass_started = 0;
        p.mailed &= ~static_cast<std::uint32_t>(kMailedUnreadable);
        // The whole of the pass overtakes its first blocks' warning, if it
        // still waits; the mail says it never went out. A warning of a pass
        // before stays pending, a clean pass or not: one mail carries both.
        const bool lost = (p.pending & kPendingUnreadable) != 0;
        p.pending &= ~static_cast<std::uint32_t>(kPendingUnreadable | kPendingUnreadableLost);
        if (bad)
            p.pending |= kPendingPassCompleted | (lost ? static_cast<std::uint32_t>(kPendingUnreadableLost) : 0u);
        surface_->set_next(0);
        save_progress();
        if (p.pending & kPendingPassCompleted)
            send_mail_of(MailKind::PassCompleted);
    }

    // This pass has met unreadable blocks not yet told beyond the log;
    // called after the slice that met them is saved. Whoever tells them
    // sets kMailedUnreadable, and is then not called again this pass.
    void unreadable_met() {
        progress_.mailed |= kMailedUnreadable;
        take_on(MailKind::Unreadable);
    }

    // ---- the outbox: a warning is saved as pending before the transport
    // runs and as sent only once the transport has accepted it, so that a
    // verifier killed in between sends it again (at worst twice), never not.

    void take_on(MailKind kind) {
        progress_.pending |= pending_bit(kind);
        save_progress();
        send_mail_of(kind);
    }

    bool mail_due() const { return delivery_due(progress_, wall_s()); }

    // ---- waiting

    // What the verifier says it is doing, and until when (monotonic).
    void doing(VerifyActivity what, std::int64_t until) {
        // Said at the next long sleep: a wait begins with a save.
        if (what != doing_ && what != VerifyActivity::Reading)
            unsaved_ = true;
        doing_ = what;
        doing_until_ = until;
    }

    // The duties of every wait: the place saved before a wait of more than
    // a moment and at least every kFreshNs, the warnings tried when due.
    // Returns when the wait must wake for the next of them, until at the
    // latest.
    std::int64_t wait_duties(std::int64_t until) {
        // After the last slice, the pass is saved as completed, not before.
        const bool saves = progress_.offset < capacity_;
        if (saves && ((unsaved_ && until - now_ns() >= kLongSleepNs) || now_ns() - saved_at_ >= kFreshNs))
            save_progress();
        if (mail_due())
            send_pending();
        std::int64_t wake = saves ? std::min(until, saved_at_ + kFreshNs) : until;
        if (progress_.pending & kPendingWarnings) {
            const std::uint64_t w = wall_s();
            wake = std::min(wake, progress_.next_mail <= w ? now_ns() + kFreshNs
                                                           : now_ns() + static_cast<std::int64_t>(progress_.next_mail - w) * 1'000'000'000);
        }
        return wake;
    }

    // Sleeps until t (days, when a pass ran ahead of its week or its turn
    // is late among hundreds), doing the duties of a wait meanwhile.
    void wait_until(std::int64_t t) {
        while (!stop_requested && now_ns() < t)
            sleep_until(wait_duties(t));
    }

    // A wait of the pace for a read due at due: ahead of its week when that
    // is more than the schedule's minute away.
    std::int64_t pace_sleeps(std::int64_t due, std::int64_t until) {
        if (until - now_ns() >= kLongSleepNs)
            surface_->release_buffer();
        doing(due - now_ns() > minute_ns_ ? VerifyActivity::WaitingIdle : VerifyActivity::Reading, due);
        return wait_duties(until);
    }

    // Every pending warning, until the mail system refuses one.
    void send_pending() {
        for (MailKind kind : kDeliveryOrder)
            if ((progress_.pending & pending_bit(kind)) && !send_mail_of(kind))
                return;
    }

    // The last completed pass as its mail tells it.
    VerifyProgress last_pass() const {
        VerifyProgress v = progress_;
        v.offset = capacity_;
        v.bad_blocks = v.last_bad_blocks;
        v.bad_runs = v.last_bad_runs;
        v.ranges = v.last_ranges;
        v.skipped_blocks = v.last_skipped_blocks;
        v.pass_started = v.last_pass_started;
        return v;
    }

    // One attempt at a pending warning; true when the transport accepted it.
    // A mail system that fails is told once a pass in the log, and the
    // verifier goes on; the warning waits for its next attempt.
    bool send_mail_of(MailKind kind) {
        const VerifyProgress p = kind == MailKind::PassCompleted ? last_pass() : progress_;
        const char* detail = kind == MailKind::Gone ? gone_why_.c_str() : "";
        const std::uint64_t tries = progress_.mail_tries;
        std::string why;
        const Delivery d =
            deliver(compose_mail(settings_.host, settings_.recipients, disk_, kind, p, wall_s(), detail), kind,
                    progress_, why, &stop_requested);
        if (d == Delivery::Stopped)
            return false;  // saved by the stop
        if (d == Delivery::Accepted && tries != 0)
            LOGMSG("do_verify", LOG_INFO_LEVEL, kMailedAfterFormat, mail_kind_name(kind), dev_, ull(tries));
        save_progress();
        if (d == Delivery::Refused && !mail_failed_) {
            mail_failed_ = true;
            LOGMSG("do_verify", LOG_ERROR_LEVEL, kMailFailedFormat, mail_kind_name(kind), dev_, why.c_str());
        }
        return d == Delivery::Accepted;
    }

    // The disk is no longer there: a later start, which probes the disks
    // afresh, reads this slice again. The verifier stays while warnings wait
    // for the mail system, trying them on their schedule, until they are out
    // or it is stopped (they stay pending in the state then).
    [[noreturn]] void gone_away(const char* why) override {
        LOGMSG("do_verify", LOG_ERROR_LEVEL, "%s has gone away (%s), its verifier ends", dev_, why);
        end_slice_unread();
        gone_why_ = why;
        if (!(progress_.mailed & kMailedGone)) {
            progress_.mailed |= kMailedGone;
            take_on(MailKind::Gone);
        }
        while ((progress_.pending & kPendingWarnings) && !stop_requested) {
            const std::uint64_t now = wall_s();
            if (progress_.next_mail > now) {
                const std::int64_t t = now_ns() + static_cast<std::int64_t>(progress_.next_mail - now) * 1'000'000'000;
                doing(VerifyActivity::Mailing, t);
                wait_until(t);
            } else {
                send_pending();
            }
        }
        sk::end_exit_now(1);
    }

    // A read failed in a way that says nothing about the disk's surface.
    [[noreturn]] void cant_read(int e) override {
        LOGMSG("do_verify", LOG_ERROR_LEVEL, "can't read %s: %s, its verifier ends", dev_, std::strerror(e));
        end_slice_unread();
        sk::end_exit_now(1);
    }

    // The slice counts for nothing: the state is saved as it was before it.
    void end_slice_unread() {
        progress_ = slice_before_;
        surface_->set_next(slice_next_before_);
        save_progress();
    }

    // A stop was asked for: everything counted so far is kept, and the
    // slice under way is read again from its start by the next verifier,
    // which does not count the blocks counted so far again.
    void stop_if_asked() override {
        if (!stop_requested)
            return;
        if (surface_)
            surface_->end_area();
        save_progress();
        sk::end_exit_now(0);
    }

    // ---- the slices

    // Slice [offset, offset + length), widened to whole blocks: at the
    // schedule in kReadChunk reads spread evenly over the minute that began
    // at start; while the disk is idle earlier, in reads of chunk_.
    void read_slice(std::uint64_t offset, std::uint64_t length, std::int64_t start) {
        const unsigned block = surface_->block();
        const std::uint64_t from = offset / block * block;
        const std::uint64_t to = (offset + length + block - 1) / block * block;
        const std::uint64_t chunks = (to - from + kReadChunk - 1) / kReadChunk;
        slice_before_ = progress_;
        slice_next_before_ = surface_->next();
        slice_ahead_ = false;
        for (std::uint64_t at = from; at < to;) {
            // Spread over the minute, or at its place in the week when ahead.
            const std::uint64_t i = (at - from) / kReadChunk;
            const std::int64_t in_minute = static_cast<std::int64_t>(static_cast<std::uint64_t>(minute_ns_) * i / chunks);
            const bool ahead = pace_->wait(pace_->due(start + in_minute, offset / rate_ * minute_ns_ + in_minute));
            stop_if_asked();
            doing(VerifyActivity::Reading, 0);
            slice_ahead_ = slice_ahead_ || ahead;
            if (ahead)
                surface_->keep_head(chunk_);
            const std::uint64_t n = std::min(ahead ? chunk_ : kReadChunk, to - at);
            if (!surface_->read_chunk(at, n))
                break;
            at += n;
        }
    }

    const Settings settings_;
    const char* dev_;
    const char* smart_dev_;
    const std::uint64_t capacity_;
    const std::uint64_t rate_;
    std::uint8_t* buffer_;
    const std::size_t buffer_size_;
    const std::int64_t minute_ns_;
    const PaceOptions pace_options_;
    sk::Fd fd_{-1};
    // Made when the device is opened, at its turn.
    std::optional<Pace> pace_;
    VerifyProgress progress_;
    std::optional<Surface> surface_;
    MetricsDir metrics_dir_;  // node_exporter's, kept open through a pass
    const std::uint64_t chunk_;  // each read ahead of the schedule (PaceOptions::read_size)

    DiskIdentity id_;
    std::string state_dir_;
    std::string state_name_;
    std::string state_path_;  // empty: no state kept for this disk
    std::optional<sk::Fd> dir_;
    bool save_failed_ = false;
    MailDisk disk_;
    bool mail_failed_ = false;  // this pass's failed mail is logged
    std::string gone_why_;      // why the disk went away, for its mail
    std::uint64_t started_ = 0;  // this process's start time, for the state
    bool saved_ = false;  // the file at state_path_ is the one this verifier saved last
    std::int64_t saved_at_ = 0;  // monotonic time of the last save
    bool unsaved_ = false;       // slices read since then
    // Verifiers started together take their turns: their first reads come
    // kTurnNs apart, and what each logs comes in their order.
    const std::int64_t turn_end_;
    VerifyActivity doing_ = VerifyActivity::Reading;
    std::int64_t doing_until_ = 0;  // monotonic; 0: none

    VerifyProgress slice_before_;
    std::uint64_t slice_next_before_ = 0;
    bool slice_ahead_ = false;  // some of the slice was read ahead of its schedule
};

}  // namespace

std::uint64_t verify_rate(std::uint64_t capacity) {
    std::uint64_t rate = capacity / kMinutesPerWeek;
    return rate == 0 ? capacity : rate;
}

pid_t verify(Thing* thing, int list_mode, const Settings& settings, std::int64_t minute_ns, const PaceOptions& pace) {
    if (!list_mode) {
        sk::Machine& m = sk::machine();
        pid_t pid = m.fork();
        if (pid < 0) {
            LOGMSG("verify", LOG_ERROR_LEVEL, "fork");
            return 0;
        }
        if (pid > 0)
            return pid;
        if (m.setsid() < 0) {
            LOGMSG("verify", LOG_ERROR_LEVEL, "setsid failed");
            sk::end_exit_now(1);
        }
        // The daemon counts its children's ends; a verifier waits only for
        // its own mail transport.
        m.signal(SIGCHLD, SIG_DFL);
        m.chdir("/");
        int null_fd = m.open("/dev/null", O_RDWR);
        m.dup2(null_fd, 0);
        m.dup2(null_fd, 1);
        m.dup2(null_fd, 2);
        // A week-long scan must never compete with the machine's own I/O.
        m.ioprio_set_idle();
        set_title("%s verifying", none_if_null(thing->block_dev));
    }
    do_verify(thing, list_mode, settings, minute_ns, pace);
    return 0;
}

void do_verify(Thing* thing, int list_mode, const Settings& settings, std::int64_t minute_ns, const PaceOptions& pace) {
    const std::uint64_t rate = verify_rate(thing->capacity);
    if (list_mode) {
        LOGMSG("do_verify", LOG_INFO_LEVEL, "would verify %s at %s per minute", none_if_null(thing->block_dev),
               size_text(rate));
        return;
    }
    log_set_disk(thing->block_dev, thing->serial, thing->model);

    // Owned so that a simulated end of the process does not leak it.
    const std::size_t buffer_size =
        (std::max(pace.read_size, kReadChunk) + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
        static_cast<std::uint8_t*>(std::aligned_alloc(kBufferAlign, buffer_size)));
    if (!buffer)
        LOGMSG("do_verify", LOG_FATAL_LEVEL, "no memory for the read buffer");
    if (thing->block_dev == nullptr)
        LOGMSG("do_verify", LOG_FATAL_LEVEL, "no block_dev");

    stop_requested = 0;
    sk::machine().signal(SIGTERM, on_stop_signal);
    Verifier(*thing, settings, buffer.get(), buffer_size, minute_ns, pace).run();
}
