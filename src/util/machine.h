// The one seam between skavreld and the machine it runs on.
//
// Every call that reaches a device or the process environment goes through
// machine(). Production installs RealMachine (one plain call per method);
// tests install a simulated machine that plays the kernel's side.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include <sys/types.h>

struct iovec;

namespace sk {

class Machine {
public:
    virtual ~Machine() = default;

    // Devices and files.
    virtual int open(const char* path, int flags) = 0;
    virtual int open_mode(const char* path, int flags, mode_t mode) = 0;
    virtual int flock(int fd, int operation) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int fcntl(int fd, int cmd, long arg) = 0;
    virtual ssize_t read(int fd, void* buf, size_t count) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int dup2(int oldfd, int newfd) = 0;
    virtual int posix_fadvise(int fd, off_t offset, off_t len, int advice) = 0;
    virtual int mknod(const char* path, mode_t mode, dev_t dev) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    // Two names trade their files at once (renameat2 RENAME_EXCHANGE).
    virtual int rename_exchange(const char* a, const char* b) = 0;
    // /proc/devices opened for reading, or null; the caller fcloses it.
    virtual FILE* open_proc_devices() = 0;
    // The target of a symbolic link, not NUL-terminated (sysfs links tell
    // which device a node belongs to).
    virtual ssize_t readlink(const char* path, char* buf, size_t size) = 0;

    // The process.
    virtual void* malloc(std::size_t size) = 0;
    virtual pid_t fork() = 0;
    virtual int daemon(int nochdir, int noclose) = 0;
    virtual int execv(const char* path, char* const argv[]) = 0;
    virtual pid_t setsid() = 0;
    virtual int chdir(const char* path) = 0;
    virtual unsigned sleep(unsigned seconds) = 0;
    virtual sighandler_t signal(int sig, sighandler_t handler) = 0;
    virtual int kill(pid_t pid, int sig) = 0;
    // The names in a directory, for /proc: 0, or -1 with errno set.
    virtual int list_dir(const char* path, std::vector<std::string>& names) = 0;
    virtual int ioprio_set_idle() = 0;
    // Gives back the pages of [addr, addr + length) (MADV_DONTNEED): what a
    // sleeping verifier holds of its read buffer.
    virtual int madvise_dontneed(void* addr, std::size_t length) = 0;
    // The value of an environment variable, or null.
    virtual const char* getenv(const char* name) = 0;
    virtual void openlog(const char* ident, int option, int facility) = 0;
    // One system-log record: the header and the text, as "%s%s".
    virtual void syslog(int priority, const char* header, const char* text) = 0;
    // The journal: whether journald's socket is there, and one entry of
    // "FIELD=value" items (sd_journal_sendv): 0 or a negative error number.
    // A build without libsystemd has no journal.
    virtual bool journal_present() = 0;
    virtual int journal_sendv(const iovec* items, int count) = 0;
    [[noreturn]] virtual void exit(int status) = 0;
    [[noreturn]] virtual void exit_now(int status) = 0;  // _exit: no handlers, no flush
    [[noreturn]] virtual void abort() = 0;

    // The surface verifier: reads at a position, the small files that keep
    // its progress (made with open_mode, swapped into place), and a monotonic
    // clock to pace its reads by.
    virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
    virtual int ftruncate(int fd, off_t length) = 0;
    virtual int fsync(int fd) = 0;
    virtual int mkdir(const char* path, mode_t mode) = 0;
    virtual int clock_gettime(clockid_t clock, timespec* ts) = 0;
    // Returns 0 or an error number, as clock_nanosleep does.
    virtual int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) = 0;

    // Handing a message to the mail system: a pipe into a child that runs
    // the transport, waited for with a bound.
    virtual int pipe2(int fds[2], int flags) = 0;
    virtual pid_t waitpid(pid_t pid, int* status, int options) = 0;
    // Orphans among this process's descendants (smartd, once it detaches)
    // become its children (prctl PR_SET_CHILD_SUBREAPER).
    virtual int set_child_subreaper() = 0;
    virtual int access(const char* path, int mode) = 0;
    virtual int gethostname(char* name, size_t len) = 0;
    // Back to the I/O class that the nice value gives (ioprio_set, IOPRIO_CLASS_NONE).
    virtual int ioprio_set_none() = 0;
    virtual int close_range(unsigned first, unsigned last, int flags) = 0;
    // The metrics files and the status command: removing a vanished disk's
    // file, listing a directory, asking whether a process is alive; fchmod
    // makes a file readable by others whatever the umask.
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int unlink(const char* path) = 0;
    virtual DIR* opendir(const char* path) = 0;
    virtual dirent* readdir(DIR* dir) = 0;
    virtual int closedir(DIR* dir) = 0;
    // What a descriptor is (a block device, a directory, ...), who the
    // process is, and files opened and renamed relative to a directory that
    // was checked once (openat, renameat2).
    virtual int fstat(int fd, struct stat* st) = 0;
    virtual pid_t getpid() = 0;
    virtual uid_t geteuid() = 0;
    virtual int openat(int dirfd, const char* path, int flags, mode_t mode) = 0;
    virtual int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) = 0;
    // What a name in such a directory is, and removing it (unlinkat).
    virtual int fstatat(int dirfd, const char* path, struct stat* st, int flags) = 0;
    virtual int unlinkat(int dirfd, const char* path, int flags) = 0;
};

// The real thing: nothing but the plain system calls.
class RealMachine final : public Machine {
public:
    int open(const char* path, int flags) override;
    int open_mode(const char* path, int flags, mode_t mode) override;
    int flock(int fd, int operation) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int fcntl(int fd, int cmd, long arg) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int dup2(int oldfd, int newfd) override;
    int posix_fadvise(int fd, off_t offset, off_t len, int advice) override;
    int mknod(const char* path, mode_t mode, dev_t dev) override;
    int rename(const char* from, const char* to) override;
    int rename_exchange(const char* a, const char* b) override;
    FILE* open_proc_devices() override;
    ssize_t readlink(const char* path, char* buf, size_t size) override;
    void* malloc(std::size_t size) override;
    pid_t fork() override;
    int daemon(int nochdir, int noclose) override;
    int execv(const char* path, char* const argv[]) override;
    pid_t setsid() override;
    int chdir(const char* path) override;
    unsigned sleep(unsigned seconds) override;
    sighandler_t signal(int sig, sighandler_t handler) override;
    int kill(pid_t pid, int sig) override;
    int list_dir(const char* path, std::vector<std::string>& names) override;
    int ioprio_set_idle() override;
    int madvise_dontneed(void* addr, std::size_t length) override;
    const char* getenv(const char* name) override;
    void openlog(const char* ident, int option, int facility) override;
    void syslog(int priority, const char* header, const char* text) override;
    bool journal_present() override;  // machine_journal.cpp or machine_nojournal.cpp
    int journal_sendv(const iovec* items, int count) override;
    [[noreturn]] void exit(int status) override;
    [[noreturn]] void exit_now(int status) override;
    [[noreturn]] void abort() override;
    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    int ftruncate(int fd, off_t length) override;
    int fsync(int fd) override;
    int mkdir(const char* path, mode_t mode) override;
    int clock_gettime(clockid_t clock, timespec* ts) override;
    int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) override;
    int pipe2(int fds[2], int flags) override;
    pid_t waitpid(pid_t pid, int* status, int options) override;
    int set_child_subreaper() override;
    int access(const char* path, int mode) override;
    int gethostname(char* name, size_t len) override;
    int ioprio_set_none() override;
    int close_range(unsigned first, unsigned last, int flags) override;
    int fchmod(int fd, mode_t mode) override;
    int unlink(const char* path) override;
    DIR* opendir(const char* path) override;
    dirent* readdir(DIR* dir) override;
    int closedir(DIR* dir) override;
    int fstat(int fd, struct stat* st) override;
    pid_t getpid() override;
    uid_t geteuid() override;
    int openat(int dirfd, const char* path, int flags, mode_t mode) override;
    int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) override;
    int fstatat(int dirfd, const char* path, struct stat* st, int flags) override;
    int unlinkat(int dirfd, const char* path, int flags) override;
};

// Ends the process through the installed machine; never return, even if it did.
[[noreturn]] void end_exit(int status);
[[noreturn]] void end_exit_now(int status);
[[noreturn]] void end_abort();

// The installed machine. Until install_machine is called it is RealMachine.
Machine& machine();
// Installs m (not owned) and returns the one it replaces.
Machine* install_machine(Machine* m);

}  // namespace sk
