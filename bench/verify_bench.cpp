// The surface verifier against plain reads of the same file.
//
//   verify_bench [file [size-MiB]]      (default /tmp/verify_bench.data, 1024 MiB)
//
// Build it without the sanitizers for figures worth reading:
//   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target verify_bench
//
// The file is created (real data, not sparse) when it is missing or short.
// Each run starts with the file's pages out of the page cache, runs in its
// own process and prints: wall time and throughput, CPU time per GiB, the
// process's peak resident memory (VmHWM), and how much of the file the page
// cache still holds after the run (mincore over a mapping of the file).
//
// The verifier runs through verify() itself (fork, setsid, idle I/O class,
// the slice loop) on a machine whose sleeps return at once; the pass ends at
// the two-minute pause. "no drop" is the same run with posix_fadvise ignored.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "disk/thing.h"
#include "util/log.h"
#include "util/machine.h"
#include "verify/verify.h"

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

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

// The real machine, except that sleeping is skipped and the pause after a
// pass ends the verifier, reporting its peak memory on report_fd.
class BenchMachine final : public sk::Machine {
public:
    BenchMachine(bool drop, int report_fd) : drop_(drop), report_fd_(report_fd) {}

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
        return drop_ ? real_.posix_fadvise(fd, offset, len, advice) : 0;
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override { return real_.mknod(path, mode, dev); }
    FILE* open_proc_devices() override { return real_.open_proc_devices(); }
    pid_t fork() override { return last_fork = real_.fork(); }
    int daemon(int nochdir, int noclose) override { return real_.daemon(nochdir, noclose); }
    int execv(const char* path, char* const argv[]) override { return real_.execv(path, argv); }
    pid_t setsid() override { return real_.setsid(); }
    int chdir(const char* path) override { return real_.chdir(path); }
    unsigned sleep(unsigned seconds) override {
        if (seconds == 120) {
            long hwm = vm_hwm_kib();
            if (::write(report_fd_, &hwm, sizeof hwm) != sizeof hwm)
                real_.exit_now(3);
            real_.exit_now(0);
        }
        return 0;
    }
    sighandler_t signal(int sig, sighandler_t handler) override { return real_.signal(sig, handler); }
    int ioprio_set_idle() override { return real_.ioprio_set_idle(); }
    void openlog(const char* ident, int option, int facility) override { real_.openlog(ident, option, facility); }
    void syslog(int, const char*, const char*) override {}
    [[noreturn]] void exit(int status) override { real_.exit(status); }
    [[noreturn]] void exit_now(int status) override { real_.exit_now(status); }
    [[noreturn]] void abort() override { real_.abort(); }

private:
    sk::RealMachine real_;
    bool drop_;
    int report_fd_;
};

void make_file(const std::string& path, std::uint64_t size) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= size)
        return;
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

void drop_cache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        die("open");
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::uint64_t resident_bytes(const std::string& path, std::uint64_t size);

// Every run starts from a cold cache; say so when the kernel would not drop it.
void start_cold(const std::string& path, std::uint64_t size) {
    drop_cache(path);
    if (std::uint64_t left = resident_bytes(path, size))
        std::printf("(warning: %.1f MiB of the file still cached before the run)\n", static_cast<double>(left) / kMiB);
}

std::uint64_t resident_bytes(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        die("open");
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        die("mmap");
    long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> vec((size + page - 1) / page);
    if (::mincore(map, size, vec.data()) != 0)
        die("mincore");
    std::uint64_t pages = 0;
    for (unsigned char v : vec)
        pages += v & 1;
    ::munmap(map, size);
    ::close(fd);
    return pages * static_cast<std::uint64_t>(page);
}

struct Result {
    double seconds = 0;
    double cpu_seconds = 0;
    long hwm_kib = -1;
    std::uint64_t resident = 0;
};

double cpu_of(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Waits for a measured child and gathers its figures.
Result collect(pid_t pid, std::chrono::steady_clock::time_point start, int report[2], const std::string& path,
               std::uint64_t size, const char* failure) {
    Result r;
    int status;
    rusage ru;
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(failure);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu_seconds = cpu_of(ru);
    if (::read(report[0], &r.hwm_kib, sizeof r.hwm_kib) != sizeof r.hwm_kib)
        die("report");
    ::close(report[0]);
    ::close(report[1]);
    r.resident = resident_bytes(path, size);
    return r;
}

// Plain reads of 1 MiB from start to end, in a child of its own.
Result plain_reads(const std::string& path, std::uint64_t size) {
    start_cold(path, size);
    int report[2];
    if (::pipe(report) != 0)
        die("pipe");
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        std::vector<char> buf(kMiB);
        for (std::uint64_t done = 0; done < size; done += kMiB)
            if (::read(fd, buf.data(), kMiB) <= 0)
                ::_exit(4);
        long hwm = vm_hwm_kib();
        ::_exit(::write(report[1], &hwm, sizeof hwm) == sizeof hwm ? 0 : 3);
    }
    return collect(pid, start, report, path, size, "plain reader failed");
}

// One pass of the verifier, through verify() as the daemon starts it.
Result verifier_pass(const std::string& path, std::uint64_t size, bool drop) {
    start_cold(path, size);
    int report[2];
    if (::pipe(report) != 0)
        die("pipe");
    BenchMachine machine(drop, report[1]);
    sk::Machine* old = sk::install_machine(&machine);

    std::string dev = path;
    Thing thing{};
    thing.block_dev = dev.data();
    thing.capacity = size;
    thing.do_verify = 1;

    auto start = std::chrono::steady_clock::now();
    verify(&thing, 0);  // forks; the child leaves through the pause after its pass
    sk::install_machine(old);
    if (machine.last_fork <= 0)
        die("fork");
    return collect(machine.last_fork, start, report, path, size, "verifier failed");
}

void print(const char* name, const Result& r, std::uint64_t size) {
    double gib = static_cast<double>(size) / kGiB;
    std::printf("%-22s %8.2f s %9.1f MiB/s %8.3f s CPU/GiB %8ld KiB VmHWM %9.1f MiB left cached\n", name, r.seconds,
                static_cast<double>(size) / kMiB / r.seconds, r.cpu_seconds / gib, r.hwm_kib,
                static_cast<double>(r.resident) / kMiB);
    std::fflush(stdout);  // before the next fork
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "/tmp/verify_bench.data";
    std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * kMiB;
    if (size == 0) {
        std::fprintf(stderr, "usage: verify_bench [file [size-MiB]]\n");
        return 2;
    }
    char* real = ::realpath(path.c_str(), nullptr);
    make_file(path, size);
    if (real == nullptr)
        real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        die("realpath");
    path = real;
    std::free(real);
    use_syslog = 0;

    std::printf("file %s, %llu MiB; verifier rate %llu bytes per minute, %llu slices per pass\n", path.c_str(),
                static_cast<unsigned long long>(size / kMiB), static_cast<unsigned long long>(verify_rate(size)),
                static_cast<unsigned long long>((size + verify_rate(size) - 1) / verify_rate(size)));
    std::fflush(stdout);
    print("plain 1 MiB reads", plain_reads(path, size), size);
    print("verifier, drop", verifier_pass(path, size, true), size);
    print("verifier, no drop", verifier_pass(path, size, false), size);
    drop_cache(path);
    return 0;
}
