// The surface verifier on a real block device, side by side with plain
// readers of the same device.
//
//   verify_bench [-r rounds] [-s seconds] [-f fraction] [-t] [-c] [DEVICE | -l FILE [SIZE-MiB] [-z]]
//
// With -l (the default: -l /var/tmp/verify_bench.data 1024) the device is a
// loop device over FILE, attached with direct I/O to the file and detached
// again however the benchmark ends (autoclear); that needs root. A missing
// FILE is written with data, or made sparse with -z (cheap to read: fit for
// CPU figures of a large disk, not for latencies). Build it
// without the sanitizers for figures worth reading:
//   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DSKAVRELD_TESTS=OFF
//   cmake --build build-rel --target verify_bench
//
// The verifiers keep their state files under $TMPDIR (default /tmp).
//
// Every round runs each contender once, in turn, and the figures printed are
// medians over the rounds:
//   - one whole pass each of `dd iflag=direct bs=1M`, plain buffered 1 MiB
//     reads, and the verifier (verify() itself, forked and detached as the
//     daemon does it): with the minute shortened to nothing, so that every
//     read is due and it reads back to back (as usual, saving its place
//     after each slice; also writing its metrics file for node_exporter;
//     for a disk without a serial number, which keeps no state file and so
//     saves nothing; with fixed pacing), and with a real minute and no state
//     file, so that on a device nobody else reads every read is ahead of the
//     schedule, after a look at the kernel's statistics of the device; and
//     plain direct reads in the verifier's pieces (slice by slice, at most 1
//     MiB and at most 256 KiB a read), the latter also with a look at the
//     statistics before each read: what the verifier's reads cost without
//     the verifier. For each: throughput, CPU per GiB (user and system),
//     peak memory (VmHWM) against a forked process that reads nothing, pages
//     of the device the run added to the page cache, and pages that others
//     had cached (every 8th MiB's first 64 KiB, read before the run) that
//     the run dropped. From these: the reads' CPU a GiB against dd's, part
//     by part, and what a save of the state file and a write of the metrics
//     file cost;
//   - the p50/p99 latency of 4 KiB direct random reads on the same device:
//     in bursts (the default: 2 s busy, 2 s idle, for 16 s after 2 s idle,
//     measured while busy) or continuously (-c, 8 s); alone, beside a
//     burst reader (buffered 1 MiB reads, back to back), and beside the
//     verifier, its minute shortened so that its schedule is the given
//     fraction (default 1/10) of the device's dd bandwidth, passes following
//     each other without their pause: with idle-aware pacing, and with
//     fixed pacing. That verifier is forked by a launcher, this program
//     started afresh, which does what the daemon does before it forks
//     (forked from the benchmark, it would share the benchmark's far larger
//     memory). For each verifier, its progress against its schedule (bytes
//     its state file says it verified / bytes the schedule asked for) and
//     its memory at the end (Pss, of which file pages, and the pages no
//     other process maps).
// It ends with one line per target: `target NAME MEASURED LIMIT met|missed`.
//
// -t runs the latencies alone, for a device too large to read whole in a
// benchmark (one whose slices are as large as those of real disks): the
// bandwidth then comes from dd over the first 256 MiB.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "report/metrics.h"
#include "state/verify_state.h"
#include "disk/thing.h"
#include "util/log.h"
#include "util/machine.h"
#include "verify/pace.h"
#include "verify/verify.h"

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr long kPage = 4096;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "verify_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

long vm_hwm_kib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The real machine, except that the pause after a pass ends the verifier
// and reports its peak memory on report_fd; and its log lines go nowhere.
class BenchMachine final : public sk::Machine {
public:
    // pause_ends: the pause after a pass ends the verifier; otherwise it is
    // skipped, and passes follow each other on their schedule.
    BenchMachine(int report_fd, bool pause_ends) : report_fd_(report_fd), pause_ends_(pause_ends) {}

    pid_t last_fork = -1;

    int open(const char* path, int flags) override { return real_.open(path, flags); }
    int open_mode(const char* path, int flags, mode_t mode) override { return real_.open_mode(path, flags, mode); }
    int flock(int fd, int operation) override { return real_.flock(fd, operation); }
    int close(int fd) override { return real_.close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return real_.ioctl(fd, request, arg); }
    int fcntl(int fd, int cmd, long arg) override { return real_.fcntl(fd, cmd, arg); }
    ssize_t read(int fd, void* buf, size_t count) override { return real_.read(fd, buf, count); }
    off_t lseek(int fd, off_t offset, int whence) override { return real_.lseek(fd, offset, whence); }
    int dup2(int oldfd, int newfd) override { return real_.dup2(oldfd, newfd); }
    int posix_fadvise(int fd, off_t offset, off_t len, int advice) override {
        return real_.posix_fadvise(fd, offset, len, advice);
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override { return real_.mknod(path, mode, dev); }
    int rename(const char* from, const char* to) override { return real_.rename(from, to); }
    int rename_exchange(const char* a, const char* b) override { return real_.rename_exchange(a, b); }
    FILE* open_proc_devices() override { return real_.open_proc_devices(); }
    ssize_t readlink(const char* path, char* buf, size_t size) override { return real_.readlink(path, buf, size); }
    void* malloc(std::size_t size) override { return real_.malloc(size); }
    pid_t fork() override { return last_fork = real_.fork(); }
    int daemon(int nochdir, int noclose) override { return real_.daemon(nochdir, noclose); }
    int execv(const char* path, char* const argv[]) override { return real_.execv(path, argv); }
    pid_t setsid() override { return real_.setsid(); }
    int chdir(const char* path) override { return real_.chdir(path); }
    unsigned sleep(unsigned seconds) override {
        if (seconds == 120 && !pause_ends_)
            return 0;
        if (seconds == 120)
            end_pass();
        return real_.sleep(seconds);
    }
    sighandler_t signal(int sig, sighandler_t handler) override { return real_.signal(sig, handler); }
    int kill(pid_t pid, int sig) override { return real_.kill(pid, sig); }
    int list_dir(const char* path, std::vector<std::string>& names) override { return real_.list_dir(path, names); }
    int ioprio_set_idle() override { return real_.ioprio_set_idle(); }
    int madvise_dontneed(void* addr, std::size_t length) override { return real_.madvise_dontneed(addr, length); }
    const char* getenv(const char* name) override { return real_.getenv(name); }
    void openlog(const char* ident, int option, int facility) override { real_.openlog(ident, option, facility); }
    void syslog(int, const char*, const char*) override {}
    pid_t getpid() override { return real_.getpid(); }
    bool journal_present() override { return false; }
    int journal_sendv(const iovec*, int) override { return 0; }
    [[noreturn]] void exit(int status) override { real_.exit(status); }
    [[noreturn]] void exit_now(int status) override { real_.exit_now(status); }
    [[noreturn]] void abort() override { real_.abort(); }
    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override { return real_.pread(fd, buf, count, offset); }
    ssize_t write(int fd, const void* buf, size_t count) override { return real_.write(fd, buf, count); }
    int ftruncate(int fd, off_t length) override { return real_.ftruncate(fd, length); }
    int fsync(int fd) override { return real_.fsync(fd); }
    int mkdir(const char* path, mode_t mode) override { return real_.mkdir(path, mode); }
    int clock_gettime(clockid_t clock, timespec* ts) override { return real_.clock_gettime(clock, ts); }
    int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) override {
        // A pass read ahead of its schedule ends in a rest until its week
        // is over, the only wait of half a minute or more: the end here.
        if (pause_ends_ && (flags & TIMER_ABSTIME) != 0) {
            timespec now{};
            real_.clock_gettime(clock, &now);
            if (request->tv_sec - now.tv_sec >= 30)
                end_pass();
        }
        return real_.clock_nanosleep(clock, flags, request, remain);
    }
    int pipe2(int fds[2], int flags) override { return real_.pipe2(fds, flags); }
    pid_t waitpid(pid_t pid, int* status, int options) override { return real_.waitpid(pid, status, options); }
    int set_child_subreaper() override { return real_.set_child_subreaper(); }
    int access(const char* path, int mode) override { return real_.access(path, mode); }
    int gethostname(char* name, size_t len) override { return real_.gethostname(name, len); }
    int ioprio_set_none() override { return real_.ioprio_set_none(); }
    int close_range(unsigned first, unsigned last, int flags) override { return real_.close_range(first, last, flags); }
    int fchmod(int fd, mode_t mode) override { return real_.fchmod(fd, mode); }
    int unlink(const char* path) override { return real_.unlink(path); }
    DIR* opendir(const char* path) override { return real_.opendir(path); }
    dirent* readdir(DIR* dir) override { return real_.readdir(dir); }
    int closedir(DIR* dir) override { return real_.closedir(dir); }
    int fstat(int fd, struct stat* st) override { return real_.fstat(fd, st); }
    uid_t geteuid() override { return real_.geteuid(); }
    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        return real_.openat(dirfd, path, flags, mode);
    }
    int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) override {
        return real_.renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    }
    int fstatat(int dirfd, const char* path, struct stat* st, int flags) override {
        return real_.fstatat(dirfd, path, st, flags);
    }
    int unlinkat(int dirfd, const char* path, int flags) override { return real_.unlinkat(dirfd, path, flags); }

private:
    [[noreturn]] void end_pass() {
        long hwm = vm_hwm_kib();
        if (::write(report_fd_, &hwm, sizeof hwm) != sizeof hwm)
            real_.exit_now(3);
        real_.exit_now(0);
    }

    sk::RealMachine real_;
    int report_fd_;
    bool pause_ends_;
};

// ---- the device --------------------------------------------------------

void make_file(const std::string& path, std::uint64_t size, bool sparse) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= size)
        return;
    if (sparse) {
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            die("create");
        ::close(fd);
        return;
    }
    std::fprintf(stderr, "writing %llu MiB to %s\n", static_cast<unsigned long long>(size / kMiB), path.c_str());
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        die("create");
    std::vector<std::uint64_t> block(kMiB / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t done = 0; done < size; done += kMiB) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (::write(fd, block.data(), kMiB) != static_cast<ssize_t>(kMiB))
            die("write");
    }
    if (::fsync(fd) != 0)
        die("fsync");
    ::close(fd);
}

// A loop device over file; it goes away once the last descriptor on it
// closes, so it is cleaned up however the benchmark ends. held_fd keeps it.
std::string attach_loop(const std::string& file, int& held_fd) {
    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0)
        die("/dev/loop-control (root is needed)");
    int backing = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing < 0)
        die(file.c_str());
    for (int tries = 0; tries < 10; tries++) {
        int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            die("LOOP_CTL_GET_FREE");
        std::string dev = "/dev/loop" + std::to_string(n);
        int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            die(dev.c_str());
        loop_config cfg{};
        cfg.fd = static_cast<unsigned>(backing);
        cfg.block_size = 512;
        cfg.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
        if (::ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            ::close(backing);
            ::close(ctl);
            held_fd = fd;
            return dev;
        }
        ::close(fd);
        if (errno != EBUSY)
            die("LOOP_CONFIGURE");
    }
    die("no free loop device");
}

std::uint64_t device_size(const std::string& dev) {
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t size = 0;
    if (fd < 0 || ::ioctl(fd, BLKGETSIZE64, &size) != 0)
        die(dev.c_str());
    ::close(fd);
    return size;
}

std::string scheduler_of(const std::string& dev) {
    std::string name = dev.substr(dev.rfind('/') + 1);
    FILE* f = std::fopen(("/sys/block/" + name + "/queue/scheduler").c_str(), "r");
    if (f == nullptr)
        return "?";
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, f) == nullptr)
        buf[0] = 0;
    std::fclose(f);
    std::string s = buf;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// ---- the page cache ----------------------------------------------------

std::vector<unsigned char> cached_pages(const std::string& dev, std::uint64_t size) {
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open");
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        die("mmap");
    std::vector<unsigned char> vec((size + kPage - 1) / kPage);
    if (::mincore(map, size, vec.data()) != 0)
        die("mincore");
    for (auto& v : vec)
        v &= 1;
    ::munmap(map, size);
    ::close(fd);
    return vec;
}

void drop_cache(const std::string& dev) {
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open");
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Someone else's pages: the first 64 KiB of every 8th MiB, read through the cache.
void cache_others(const std::string& dev, std::uint64_t size) {
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open");
    std::vector<char> buf(64 * 1024);
    for (std::uint64_t at = 0; at + buf.size() <= size; at += 8 * kMiB)
        if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) < 0)
            die("pread");
    ::close(fd);
}

// ---- runs ----------------------------------------------------------------

struct Run {
    double seconds = 0;
    double cpu = 0;
    double user = 0;  // of cpu
    long hwm_kib = -1;
    double added = 0;    // pages not cached before, cached after
    double dropped = 0;  // others' pages cached before, gone after
};

double cpu_of(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A whole-device run in a child: cache others' pages, run, wait, compare the cache.
template <typename Start>
Run measure(const std::string& dev, std::uint64_t size, Start start) {
    drop_cache(dev);
    cache_others(dev, size);
    std::vector<unsigned char> before = cached_pages(dev, size);
    int report[2];
    if (::pipe(report) != 0)
        die("pipe");
    Run r;
    double t0 = now_s();
    pid_t pid = start(report[1]);
    int status;
    rusage ru;
    if (pid <= 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("a measured run failed");
    r.seconds = now_s() - t0;
    r.cpu = cpu_of(ru);
    r.user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    ::close(report[1]);
    if (::read(report[0], &r.hwm_kib, sizeof r.hwm_kib) != sizeof r.hwm_kib)
        r.hwm_kib = -1;
    ::close(report[0]);
    std::vector<unsigned char> after = cached_pages(dev, size);
    for (std::size_t i = 0; i < before.size(); i++) {
        r.added += !before[i] && after[i];
        r.dropped += before[i] && !after[i];
    }
    drop_cache(dev);
    return r;
}

void report_hwm(int fd) {
    long hwm = vm_hwm_kib();
    if (::write(fd, &hwm, sizeof hwm) != sizeof hwm)
        ::_exit(3);
}

pid_t start_dd(const std::string& dev, std::uint64_t size, int) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string in = "if=" + dev, count = "count=" + std::to_string(size / kMiB);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);  // its record counts
        ::execlp("dd", "dd", in.c_str(), "of=/dev/null", "bs=1M", "iflag=direct", count.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void buffered_reads(const std::string& dev, std::uint64_t size, bool forever) {
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ::_exit(4);
    std::vector<char> buf(kMiB);
    do {
        for (std::uint64_t at = 0; at + kMiB <= size; at += kMiB)
            if (::pread(fd, buf.data(), kMiB, static_cast<off_t>(at)) <= 0)
                ::_exit(4);
        if (forever)
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    } while (forever);
    ::close(fd);
}

pid_t start_buffered(const std::string& dev, std::uint64_t size, int report_fd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        buffered_reads(dev, size, false);
        report_hwm(report_fd);
        ::_exit(0);
    }
    return pid;
}

// The kernel's statistics of the device, as the pacing looks at them before
// a read ahead: the file read whole from a fresh open, then parsed.
std::string stat_path_of(const std::string& dev) {
    struct stat st;
    if (::stat(dev.c_str(), &st) != 0)
        die(dev.c_str());
    return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/stat";
}

bool look_at_stat(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    DiskStat st;
    return n == 0 && parse_disk_stat(text, st);
}

// Direct reads of the whole device in the pieces the verifier reads it in:
// slice by slice (a minute's bytes, widened to whole 512-byte blocks), each
// in reads of at most piece bytes; with look, a look at the statistics
// before each read, as reading ahead does.
void reads_like_verifier(const std::string& dev, std::uint64_t size, std::uint64_t piece, bool look) {
    int fd = ::open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        ::_exit(4);
    void* buf = std::aligned_alloc(65536, kMiB);
    const std::string stat = stat_path_of(dev);
    const std::uint64_t rate = verify_rate(size);
    for (std::uint64_t offset = 0; offset < size; offset += rate) {
        const std::uint64_t from = offset / 512 * 512;
        const std::uint64_t to = (std::min(offset + rate, size) + 511) / 512 * 512;
        for (std::uint64_t at = from; at < to;) {
            if (look && !look_at_stat(stat))
                ::_exit(5);
            const std::uint64_t n = std::min(piece, to - at);
            if (::pread(fd, buf, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
                ::_exit(4);
            at += n;
        }
    }
    std::free(buf);
    ::close(fd);
}

pid_t start_reads_like_verifier(const std::string& dev, std::uint64_t size, std::uint64_t piece, bool look,
                                int report_fd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        reads_like_verifier(dev, size, piece, look);
        report_hwm(report_fd);
        ::_exit(0);
    }
    return pid;
}

// Reads a pass makes in pieces of at most piece bytes.
std::uint64_t reads_a_pass(std::uint64_t size, std::uint64_t piece) {
    const std::uint64_t rate = verify_rate(size);
    std::uint64_t reads = 0;
    for (std::uint64_t offset = 0; offset < size; offset += rate) {
        const std::uint64_t len = (std::min(offset + rate, size) + 511) / 512 * 512 - offset / 512 * 512;
        reads += (len + piece - 1) / piece;
    }
    return reads;
}

pid_t start_idle(int report_fd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        report_hwm(report_fd);
        ::_exit(0);
    }
    return pid;
}

// The verifier as the daemon starts it: verify() forks, detaches and reads.
// Without state, a disk without a serial number: nothing is saved after each slice.
// Where the verifiers keep their state and metrics: a directory of the run's.
Settings bench_settings;

Thing bench_thing(const std::string& dev, std::uint64_t size, bool state) {
    static std::string dev_copy, model = "BENCH DISK", serial = "BENCH0001";
    dev_copy = dev;
    Thing thing{};
    thing.block_dev = dev_copy.data();
    thing.model = model.data();
    thing.serial = state ? serial.data() : nullptr;
    thing.capacity = size;
    thing.do_verify = 1;
    return thing;
}

// The bench disk's state file; a run begins a pass afresh without it.
std::string state_path(const std::string& dev, std::uint64_t size) {
    Thing thing = bench_thing(dev, size, true);
    DiskIdentity id;
    verify_identity(thing, id);
    return bench_settings.state_dir + "/" + state_file_name(id);
}

// Bytes verified by the bench disk's verifier so far, by its state file.
double verified_bytes(const std::string& dev, std::uint64_t size) {
    Thing thing = bench_thing(dev, size, true);
    DiskIdentity id;
    verify_identity(thing, id);
    std::string text;
    VerifyProgress p;
    if (load_state_file(state_path(dev, size), text) != 0 || parse_state(text, id, p) != StateCheck::Ok)
        return 0;
    return static_cast<double>(p.passes) * static_cast<double>(size) + static_cast<double>(p.offset);
}

// A process's memory by /proc/PID/smaps_rollup, in KiB: its proportional
// share (Pss), of which file pages (its program's and libraries' code,
// shared with the launcher and any other process running it), and the
// pages no other process maps.
struct Memory {
    double pss = -1, pss_file = 0, private_kib = 0;
};

Memory memory_of(pid_t pid) {
    Memory m;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r");
    if (f == nullptr)
        return m;
    char line[256];
    long kib;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "Pss: %ld kB", &kib) == 1)
            m.pss = static_cast<double>(kib);
        else if (std::sscanf(line, "Pss_File: %ld kB", &kib) == 1)
            m.pss_file = static_cast<double>(kib);
        else if (std::sscanf(line, "Private_Clean: %ld kB", &kib) == 1 ||
                 std::sscanf(line, "Private_Dirty: %ld kB", &kib) == 1)
            m.private_kib += static_cast<double>(kib);
    }
    std::fclose(f);
    return m;
}

// A whole pass, in the benchmark's child; it ends at the pass's end.
pid_t start_verifier(const std::string& dev, std::uint64_t size, int report_fd, std::int64_t minute_ns,
                     bool state = true, const PaceOptions& pace = {}) {
    Thing thing = bench_thing(dev, size, state);
    BenchMachine machine(report_fd, true);
    sk::Machine* old = sk::install_machine(&machine);
    verify(&thing, 0, bench_settings, minute_ns, pace);  // the child leaves through the pause after its pass
    sk::install_machine(old);
    return machine.last_fork;
}

// ---- a verifier forked as the daemon forks it ----------------------------
//
// The daemon is a small process when it forks its verifiers; forked from the
// benchmark, a verifier would share the benchmark's far larger memory and
// count half of it, then all of each page the benchmark rewrites. So the
// verifier whose Pss counts comes from a launcher started afresh from this
// binary, which does what the daemon does before it forks (its settings, the
// disk, verify()) and then waits, as the daemon does, until told to stop the
// verifier.

struct Launched {
    pid_t launcher = -1;
    pid_t verifier = -1;
    int command = -1;  // a byte, or its closing: stop the verifier as the service stops it
};

std::string bench_prefix;

Launched launch_verifier(const std::string& dev, std::uint64_t size, std::int64_t minute_ns, bool fixed) {
    int command[2], reply[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0)
        die("pipe");
    Launched l;
    l.launcher = ::fork();
    if (l.launcher < 0)
        die("fork");
    if (l.launcher == 0) {
        // The launcher's ends kept across the exec.
        ::fcntl(command[0], F_SETFD, 0);
        ::fcntl(reply[1], F_SETFD, 0);
        const std::string args[] = {"verify_bench", "--launch", dev, std::to_string(size), std::to_string(minute_ns),
                                    fixed ? "fixed" : "idle-aware", bench_prefix, std::to_string(command[0]),
                                    std::to_string(reply[1])};
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(command[0]);
    ::close(reply[1]);
    l.command = command[1];
    if (::read(reply[0], &l.verifier, sizeof l.verifier) != sizeof l.verifier || l.verifier <= 0)
        die("the launcher started no verifier");
    ::close(reply[0]);
    return l;
}

void stop_launched(Launched& l) {
    const char stop = 's';
    if (::write(l.command, &stop, 1) != 1)
        die("the launcher");
    ::close(l.command);
    ::waitpid(l.launcher, nullptr, 0);
}

// The launcher's side: argv as launch_verifier() passes it.
int launcher_main(char** argv) {
    const std::string dev = argv[2];
    const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
    const std::int64_t minute_ns = std::strtoll(argv[4], nullptr, 10);
    const bool fixed = std::strcmp(argv[5], "fixed") == 0;
    const int command = std::atoi(argv[7]), reply = std::atoi(argv[8]);
    bench_settings = settings_for(argv[6], "root", "localhost");
    use_syslog = 1;
    Thing thing = bench_thing(dev, size, true);
    BenchMachine machine(-1, false);
    sk::install_machine(&machine);
    pid_t ver = verify(&thing, 0, bench_settings, minute_ns, fixed ? fixed_pace() : PaceOptions{});
    if (::write(reply, &ver, sizeof ver) != sizeof ver || ver <= 0)
        return 1;
    ::close(reply);
    char c;
    while (::read(command, &c, 1) < 0 && errno == EINTR) {
    }
    ::kill(ver, SIGTERM);
    ::waitpid(ver, nullptr, 0);
    return 0;
}

// ---- foreground latency -------------------------------------------------

struct Latency {
    double p50_ms = 0;
    double p99_ms = 0;
};

// Reads for seconds; in bursts (kBusy busy, kIdle idle, the latencies
// measured while busy), after an idle spell of kIdle, or continuously.
constexpr double kBusy = 2, kIdle = 2;

Latency foreground(const std::string& dev, std::uint64_t size, double seconds, std::uint32_t seed,
                   bool bursts = false) {
    int fd = ::open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        die("open O_DIRECT");
    void* buf = std::aligned_alloc(4096, 4096);
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::uint64_t> block(0, size / 4096 - 1);
    std::vector<double> ms;
    if (bursts)
        ::usleep(static_cast<useconds_t>(kIdle * 1e6));
    const double begin = now_s();
    double end = begin + seconds;
    while (now_s() < end) {
        double t = now_s();
        if (bursts && std::fmod(t - begin, kBusy + kIdle) >= kBusy) {
            ::usleep(static_cast<useconds_t>((kBusy + kIdle - std::fmod(t - begin, kBusy + kIdle)) * 1e6));
            continue;
        }
        if (::pread(fd, buf, 4096, static_cast<off_t>(block(rng) * 4096)) != 4096)
            die("foreground read");
        ms.push_back((now_s() - t) * 1e3);
    }
    std::free(buf);
    ::close(fd);
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct Series {
    std::vector<double> seconds, cpu, user, hwm, added, dropped;
    void add(const Run& r) {
        seconds.push_back(r.seconds);
        cpu.push_back(r.cpu);
        user.push_back(r.user);
        hwm.push_back(static_cast<double>(r.hwm_kib));
        added.push_back(r.added);
        dropped.push_back(r.dropped);
    }
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: verify_bench [-r rounds] [-s seconds] [-f fraction] [-t] [-c] [DEVICE | -l FILE [SIZE-MiB] [-z]]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::strcmp(argv[1], "--launch") == 0)
        return launcher_main(argv);
    int rounds = 5;
    double seconds = 0;  // 16 in bursts, 8 continuous
    double fraction = 0.1;
    std::string dev, file = "/var/tmp/verify_bench.data";
    std::uint64_t file_mib = 1024;
    bool loop = true;
    bool sparse = false;
    bool latency_only = false;
    bool bursts = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-r" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "-s" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "-f" && i + 1 < argc)
            fraction = std::atof(argv[++i]);
        else if (a == "-l" && i + 1 < argc) {
            file = argv[++i];
            if (i + 1 < argc && argv[i + 1][0] != '-')
                file_mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "-z") {
            sparse = true;
        } else if (a == "-t") {
            latency_only = true;
        } else if (a == "-c") {
            bursts = false;
        } else if (a[0] != '-') {
            dev = a;
            loop = false;
        } else
            usage();
    }
    if (seconds == 0)
        seconds = bursts ? 16 : 8;
    if (rounds < 1 || seconds <= 0 || fraction <= 0 || file_mib == 0)
        usage();

    // Held open throughout: the kernel drops a block device's page cache at
    // its last close, which would hide what the runs leave there.
    int held = -1;
    if (loop) {
        make_file(file, file_mib * kMiB, sparse);
        dev = attach_loop(file, held);
    } else if ((held = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        die(dev.c_str());
    }
    const std::uint64_t size = device_size(dev) / kMiB * kMiB;
    const std::uint64_t rate = verify_rate(size);

    // The verifiers keep their state in a directory of their own.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/verify_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        die("mkdtemp");
    std::string state_prefix = tmpl;
    bench_prefix = state_prefix;
    bench_settings = settings_for(state_prefix, "root", "localhost");
    use_syslog = 1;

    std::printf("device %s (%s), %llu MiB, scheduler [%s]; verifier rate %llu bytes per minute; %d rounds\n",
                dev.c_str(), loop ? file.c_str() : "as given", static_cast<unsigned long long>(size / kMiB),
                scheduler_of(dev).c_str(), static_cast<unsigned long long>(rate), rounds);
    std::fflush(stdout);

    // Without node_exporter's directory the verifier writes no metrics (its
    // open fails); with it, it rewrites its file after every slice.
    const std::string metrics_dir = state_prefix + kTextfileDir;
    Series dd, buffered, verifier, with_metrics, stateless, ahead, fixed, reads_due, reads_ahead, reads_looks, idle;
    std::vector<double> fg_alone_50, fg_alone_99, fg_burst_50, fg_burst_99, fg_ver_50, fg_ver_99, fg_fixed_50,
        fg_fixed_99, ver_share, ver_progress, fixed_progress, ver_pss, fixed_pss,
        ver_pss_file, fixed_pss_file, ver_private, fixed_private;
    const std::uint64_t dd_size = latency_only ? std::min<std::uint64_t>(size, 256 * kMiB) : size;
    for (int round = 0; round < rounds; round++) {
        // Whole passes, each contender once a round.
        dd.add(measure(dev, dd_size, [&](int fd) { return start_dd(dev, dd_size, fd); }));
        if (!latency_only) {
            buffered.add(measure(dev, size, [&](int fd) { return start_buffered(dev, size, fd); }));
            // Each a whole pass from its start: a pass that ended moments ago
            // would rest until its week is over.
            auto fresh = [&] { std::filesystem::remove(state_path(dev, size)); };
            fresh();
            verifier.add(measure(dev, size, [&](int fd) { return start_verifier(dev, size, fd, 1); }));
            std::filesystem::create_directories(metrics_dir);
            fresh();
            with_metrics.add(measure(dev, size, [&](int fd) { return start_verifier(dev, size, fd, 1); }));
            std::filesystem::remove_all(metrics_dir);
            stateless.add(measure(dev, size, [&](int fd) { return start_verifier(dev, size, fd, 1, false); }));
            // With a real minute on a device nobody else reads, every read
            // is ahead of the schedule, each after a look at the statistics.
            ahead.add(measure(dev, size, [&](int fd) { return start_verifier(dev, size, fd, kMinuteNs, false); }));
            reads_due.add(measure(dev, size, [&](int fd) {
                return start_reads_like_verifier(dev, size, kReadChunk, false, fd);
            }));
            reads_ahead.add(measure(dev, size, [&](int fd) {
                return start_reads_like_verifier(dev, size, kPacedRead, false, fd);
            }));
            reads_looks.add(measure(dev, size, [&](int fd) {
                return start_reads_like_verifier(dev, size, kPacedRead, true, fd);
            }));
            fresh();
            fixed.add(measure(dev, size, [&](int fd) { return start_verifier(dev, size, fd, 1, true, fixed_pace()); }));
            idle.add(measure(dev, size, [&](int fd) { return start_idle(fd); }));
        }

        // The verifier paced at a fraction of this round's dd bandwidth.
        const double bandwidth = static_cast<double>(dd_size) / dd.seconds.back();
        const auto minute_ns = static_cast<std::int64_t>(static_cast<double>(rate) / (bandwidth * fraction) * 1e9);
        const auto seed = static_cast<std::uint32_t>(round);
        Latency a = foreground(dev, size, seconds, seed, bursts);
        fg_alone_50.push_back(a.p50_ms);
        fg_alone_99.push_back(a.p99_ms);

        pid_t burst = ::fork();
        if (burst == 0) {
            buffered_reads(dev, size, true);
            ::_exit(0);
        }
        Latency b = foreground(dev, size, seconds, seed, bursts);
        stop(burst);
        drop_cache(dev);
        fg_burst_50.push_back(b.p50_ms);
        fg_burst_99.push_back(b.p99_ms);

        // Each pacing from the start of a pass, passes on their schedule.
        for (bool idle_aware : {true, false}) {
            std::filesystem::remove(state_path(dev, size));
            const double t0 = now_s();
            Launched ver = launch_verifier(dev, size, minute_ns, !idle_aware);
            Latency v = foreground(dev, size, seconds, seed, bursts);
            const Memory mem = memory_of(ver.verifier);
            // Stopped as the service stops it, it saves its place (reading
            // ahead, it saves only every half minute); against the bytes its
            // schedule asked for by then.
            const double scheduled = (now_s() - t0) * 1e9 / static_cast<double>(minute_ns) * static_cast<double>(rate);
            stop_launched(ver);
            const double progress = verified_bytes(dev, size) / scheduled;
            (idle_aware ? fg_ver_50 : fg_fixed_50).push_back(v.p50_ms);
            (idle_aware ? fg_ver_99 : fg_fixed_99).push_back(v.p99_ms);
            (idle_aware ? ver_progress : fixed_progress).push_back(progress);
            (idle_aware ? ver_pss : fixed_pss).push_back(mem.pss);
            (idle_aware ? ver_pss_file : fixed_pss_file).push_back(mem.pss_file);
            (idle_aware ? ver_private : fixed_private).push_back(mem.private_kib);
        }
        ver_share.push_back(static_cast<double>(rate) / (static_cast<double>(minute_ns) / 1e9) / bandwidth);
        std::fprintf(stderr, "round %d done\n", round + 1);
    }

    const double gib = static_cast<double>(size) / kGiB;
    const double idle_hwm = median(idle.hwm);
    auto row = [&](const char* name, const Series& s) {
        std::printf("%-44s %8.1f MiB/s %7.3f s CPU/GiB (%5.3f user)", name,
                    static_cast<double>(size) / kMiB / median(s.seconds), median(s.cpu) / gib, median(s.user) / gib);
        if (median(s.hwm) > 0)
            std::printf(" %6.0f KiB VmHWM (%+5.0f over idle)", median(s.hwm), median(s.hwm) - idle_hwm);
        else
            std::printf(" %32s", "");
        std::printf(" %7.0f pages added %4.0f of others' dropped\n", median(s.added), median(s.dropped));
    };
    const std::uint64_t slices = (size + rate - 1) / rate;
    const std::uint64_t n_due = reads_a_pass(size, kReadChunk), n_ahead = reads_a_pass(size, kPacedRead);
    if (!latency_only) {
        std::printf("whole passes (medians of %d rounds; others had %llu pages cached before each run):\n", rounds,
                    static_cast<unsigned long long>(size / (8 * kMiB) * 16));
        row("dd iflag=direct bs=1M", dd);
        row("buffered 1 MiB reads", buffered);
        row("verifier, every read due", verifier);
        row("verifier + metrics file", with_metrics);
        row("verifier, no state file", stateless);
        row("verifier reading ahead, no state file", ahead);
        row("verifier, fixed pacing", fixed);
        row("direct reads, the verifier's when due", reads_due);
        row("direct reads, the verifier's ahead", reads_ahead);
        row("the same, a look at the statistics each", reads_looks);
        std::printf("%-44s %55.0f KiB VmHWM\n", "idle process", idle_hwm);
        // The reads alone: no state file, so no save and no metrics.
        const double c_dd = median(dd.cpu) / gib, c_due = median(stateless.cpu) / gib,
                     c_ahead = median(ahead.cpu) / gib, r_due = median(reads_due.cpu) / gib,
                     r_ahead = median(reads_ahead.cpu) / gib, r_looks = median(reads_looks.cpu) / gib;
        const double looks = std::max(0.0, r_looks - r_ahead) * gib;
        std::printf("reads' CPU a GiB, no state file (%llu slices of %llu bytes a pass):\n",
                    static_cast<unsigned long long>(slices), static_cast<unsigned long long>(rate));
        std::printf("  dd: %.3f s, %llu reads of 1 MiB\n", c_dd, static_cast<unsigned long long>(size / kMiB));
        std::printf("  every read due: %.3f s (%.2f of dd) = %llu direct reads of at most 1 MiB %.3f s + the verifier "
                    "%+.3f s\n",
                    c_due, c_due / c_dd, static_cast<unsigned long long>(n_due), r_due, c_due - r_due);
        std::printf("  reading ahead: %.3f s (%.2f of dd) = %llu direct reads of at most 256 KiB %.3f s + as many looks "
                    "at the statistics %.3f s (%.1f us each) + the verifier %+.3f s\n",
                    c_ahead, c_ahead / c_dd, static_cast<unsigned long long>(n_ahead), r_ahead, r_looks - r_ahead,
                    looks / static_cast<double>(n_ahead) * 1e6, c_ahead - r_looks);
        if (rate < kReadChunk)
            std::printf("  (slices of under 1 MiB: a read each, whose own cost a disk of over 10 GiB spreads over "
                        "more bytes; a large sparse file, -z, gives a large disk's figures)\n");
        const double state_s = median(verifier.cpu) - median(stateless.cpu);
        const double metrics_s = median(with_metrics.cpu) - median(verifier.cpu);
        std::printf("a pass's saves (every read due: a save a slice, %llu, as a pass at the schedule makes in its "
                    "week, whatever the size of the disk):\n",
                    static_cast<unsigned long long>(slices));
        std::printf("  state file %.3f s CPU a pass, %.1f us a save; metrics file %.3f s, %.1f us a write\n", state_s,
                    state_s / static_cast<double>(slices) * 1e6, metrics_s,
                    metrics_s / static_cast<double>(slices) * 1e6);
    } else {
        std::printf("dd iflag=direct bs=1M over the first %llu MiB: %.1f MiB/s (median of %d rounds)\n",
                    static_cast<unsigned long long>(dd_size / kMiB),
                    static_cast<double>(dd_size) / kMiB / median(dd.seconds), rounds);
    }
    std::printf("foreground 4 KiB direct random reads, %.0f s each%s (medians of %d rounds):\n", seconds,
                bursts ? ", in bursts of 2 s busy and 2 s idle, measured while busy" : ", continuous", rounds);
    std::printf("  alone                          p50 %7.3f ms  p99 %7.3f ms\n", median(fg_alone_50),
                median(fg_alone_99));
    std::printf("  beside a burst reader          p50 %7.3f ms  p99 %7.3f ms\n", median(fg_burst_50),
                median(fg_burst_99));
    std::printf("  beside the verifier, idle-aware p50 %7.3f ms  p99 %7.3f ms  progress %.2f of its schedule, Pss %.0f KiB "
                "(%.0f of files; %.0f KiB its own)\n",
                median(fg_ver_50), median(fg_ver_99), median(ver_progress), median(ver_pss), median(ver_pss_file),
                median(ver_private));
    std::printf("  beside the verifier, fixed     p50 %7.3f ms  p99 %7.3f ms  progress %.2f of its schedule, Pss %.0f KiB "
                "(%.0f of files; %.0f KiB its own)\n",
                median(fg_fixed_50), median(fg_fixed_99), median(fixed_progress), median(fixed_pss),
                median(fixed_pss_file), median(fixed_private));
    std::printf("  (each verifier forked by a launcher that does what the daemon does before it forks, its one "
                "verifier; Pss at the end of its run)\n");
    std::printf("  (the verifier's schedule at %.2f of dd bandwidth)\n", median(ver_share));
    // One line per target: NAME MEASURED LIMIT met|missed.
    auto target = [](const char* name, double measured, double limit, bool at_most = true) {
        std::printf("target %s %.2f %.2f %s\n", name, measured, limit,
                    (at_most ? measured <= limit : measured >= limit) ? "met" : "missed");
    };
    const double p99_ratio = median(fg_ver_99) / median(fg_alone_99);
    const double fixed_ratio = median(fg_fixed_99) / median(fg_alone_99);
    if (bursts)
        target("burst-p99-ratio", p99_ratio, 1.10);
    else
        target("continuous-p99-ratio-vs-fixed", p99_ratio / fixed_ratio, 1.00);
    // A pass a week: at least the schedule's bytes, less a slice's worth of rounding.
    target("schedule-progress", median(ver_progress), 0.95, false);
    if (!latency_only) {
        // The reads alone, whether due or ahead: the worse of the two.
        target("cpu-per-gib-vs-dd", std::max(median(stateless.cpu), median(ahead.cpu)) / median(dd.cpu), 1.20);
        target("fixed-cost-per-pass-s", median(with_metrics.cpu) - median(stateless.cpu), 3.00);
    }
    target("verifier-pss-kib", median(ver_pss), 512);

    std::string rm = "rm -rf " + state_prefix;
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "verify_bench: could not remove %s\n", state_prefix.c_str());
    ::close(held);  // a loop device detaches itself now
    return 0;
}
