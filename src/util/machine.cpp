/*
 * Carries out the program's system and C library calls and holds the Machine object through which
 * they are made. RealMachine passes its arguments on and hands back the result, in most cases
 * unchanged, so errors keep the convention of the function beneath. Callers reach the current
 * object through machine(), and install_machine can put another in its place. The end_ functions
 * go through that object too, but do not return even if it does.
 */
#include "util/machine.h"

#include <csignal>
#include <sys/prctl.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <syslog.h>
#include <unistd.h>

namespace sk {

// Passes no mode, so flags must not include O_CREAT; open_mode is the call for creating a file.
int RealMachine::open(const char* path, int flags) { return ::open(path, flags); }
int RealMachine::open_mode(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealMachine::flock(int fd, int operation) { return ::flock(fd, operation); }
int RealMachine::close(int fd) { return ::close(fd); }
int RealMachine::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int RealMachine::fcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
ssize_t RealMachine::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
off_t RealMachine::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int RealMachine::dup2(int oldfd, int newfd) { return ::dup2(oldfd, newfd); }
// Returns the error number itself instead of -1, and does not set errno.
int RealMachine::posix_fadvise(int fd, off_t offset, off_t len, int advice) { return ::posix_fadvise(fd, offset, len, advice); }
int RealMachine::mknod(const char* path, mode_t mode, dev_t dev) { return ::mknod(path, mode, dev); }
int RealMachine::rename(const char* from, const char* to) { return std::rename(from, to); }
// Swaps the two names in one atomic step, so neither is missing at any moment. Both must exist,
// and the file system has to support the exchange.
int RealMachine::rename_exchange(const char* a, const char* b) {
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}
FILE* RealMachine::open_proc_devices() { return ::fopen("/proc/devices", "r"); }
ssize_t RealMachine::readlink(const char* path, char* buf, size_t size) { return ::readlink(path, buf, size); }
void* RealMachine::malloc(std::size_t size) { return std::malloc(size); }
pid_t RealMachine::fork() { return ::fork(); }
int RealMachine::daemon(int nochdir, int noclose) { return ::daemon(nochdir, noclose); }
// Returns only when it fails; on success the new program has replaced this one.
int RealMachine::execv(const char* path, char* const argv[]) { return ::execv(path, argv); }
pid_t RealMachine::setsid() { return ::setsid(); }
int RealMachine::chdir(const char* path) { return ::chdir(path); }
unsigned RealMachine::sleep(unsigned seconds) { return ::sleep(seconds); }
sighandler_t RealMachine::signal(int sig, sighandler_t handler) { return ::signal(sig, handler); }
int RealMachine::kill(pid_t pid, int sig) { return ::kill(pid, sig); }
// Appends to names without clearing it, and includes "." and "..". Returns -1 with names untouched
// when the directory cannot be opened.
int RealMachine::list_dir(const char* path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    // Each name is copied at once, because the next readdir may overwrite the entry.
    while (dirent* e = ::readdir(dir))
        names.emplace_back(e->d_name);
    ::closedir(dir);
    return 0;
}
// Made as a raw system call because glibc has no wrapper for it. The 0 after IOPRIO_WHO_PROCESS
// means the calling thread, which then gets disk time only when others leave it idle.
int RealMachine::ioprio_set_idle() {
    return static_cast<int>(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)));
}
// addr must be page-aligned. The contents are given up: private anonymous memory reads as zeros
// afterwards.
int RealMachine::madvise_dontneed(void* addr, std::size_t length) { return ::madvise(addr, length, MADV_DONTNEED); }
const char* RealMachine::getenv(const char* name) { return std::getenv(name); }
// The C library keeps the ident pointer and may not copy the string, so it must outlive later
// syslog calls; a literal does.
void RealMachine::openlog(const char* ident, int option, int facility) { ::openlog(ident, option, facility); }
// The fixed "%s%s" keeps a percent sign in the text literal; a message holding "100%s" would
// otherwise be read as a format.
void RealMachine::syslog(int priority, const char* header, const char* text) { ::syslog(priority, "%s%s", header, text); }
void RealMachine::exit(int status) { std::exit(status); }
// Skips atexit handlers and stdio flushing, unlike exit. In a forked child that avoids writing out
// buffers inherited from the parent a second time.
void RealMachine::exit_now(int status) { ::_exit(status); }
void RealMachine::abort() { std::abort(); }
// Reads at the given offset without moving the descriptor's own position, unlike read after lseek.
ssize_t RealMachine::pread(int fd, void* buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); }
ssize_t RealMachine::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int RealMachine::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealMachine::fsync(int fd) { return ::fsync(fd); }
int RealMachine::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int RealMachine::clock_gettime(clockid_t clock, timespec* ts) { return ::clock_gettime(clock, ts); }
// Returns the error number directly, not through errno. remain is filled only when a signal
// interrupts a relative sleep, not one with TIMER_ABSTIME.
int RealMachine::clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) {
    return ::clock_nanosleep(clock, flags, request, remain);
}
int RealMachine::pipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }
pid_t RealMachine::waitpid(pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); }
// Orphaned descendants are then reparented to this process instead of init, so it has to collect
// them with waitpid.
int RealMachine::set_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
int RealMachine::access(const char* path, int mode) { return ::access(path, mode); }
int RealMachine::gethostname(char* name, size_t len) { return ::gethostname(name, len); }
// Takes back ioprio_set_idle: with no class set, the kernel derives the I/O priority from the CPU
// nice value.
int RealMachine::ioprio_set_none() {
    return static_cast<int>(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)));
}
// Both ends are inclusive: first 3 and last 5 cover descriptors 3, 4 and 5.
int RealMachine::close_range(unsigned first, unsigned last, int flags) { return ::close_range(first, last, flags); }
int RealMachine::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int RealMachine::unlink(const char* path) { return ::unlink(path); }
DIR* RealMachine::opendir(const char* path) { return ::opendir(path); }
dirent* RealMachine::readdir(DIR* dir) { return ::readdir(dir); }
int RealMachine::closedir(DIR* dir) { return ::closedir(dir); }
int RealMachine::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
pid_t RealMachine::getpid() { return ::getpid(); }
uid_t RealMachine::geteuid() { return ::geteuid(); }
// mode matters only when flags can create a file, and the umask still applies to it.
int RealMachine::openat(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }
int RealMachine::renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
    return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
int RealMachine::fstatat(int dirfd, const char* path, struct stat* st, int flags) { return ::fstatat(dirfd, path, st, flags); }
int RealMachine::unlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }

namespace {
RealMachine real_machine;
// Set from a constant address, so it is valid even for code that runs during static
// initialisation. It is not null at any time, as install_machine turns null into &real_machine.
Machine* installed = &real_machine;
}  // namespace

// Fetch the reference anew for each use; one kept across install_machine still names the former
// object.
Machine& machine() { return *installed; }

// The abort is reached only if the installed object's exit returns, as a substitute's might.
// Callers can therefore rely on nothing after this call being run.
void end_exit(int status) {
    installed->exit(status);
    std::abort();
}
void end_exit_now(int status) {
    installed->exit_now(status);
    std::abort();
}
void end_abort() {
    installed->abort();
    std::abort();
}

// Returns the previous object so that the caller can put it back later; null selects the real one.
// Nothing is deleted here, so m stays the caller's and must live as long as it is installed.
Machine* install_machine(Machine* m) {
    Machine* old = installed;
    installed = m ? m : &real_machine;
    return old;
}

}  // namespace sk
