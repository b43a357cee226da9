// A simulated machine for in-process tests: device nodes that answer ioctls
// as the kernel and the devices behind them would, and a process whose
// forks, execs, sleeps, exits and system-log records are recorded.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "util/machine.h"

namespace sim {

// The kernel side of one device node.
class Node {
public:
    virtual ~Node() = default;
    // Result of the ioctl: >= 0, or -1 with errno set.
    virtual int ioctl(unsigned long request, void* arg);
    // False: open fails with this errno (for example ENXIO: no device behind the node).
    virtual int open_errno() const { return 0; }

    // Block devices (see block_device.h) answer these; other nodes refuse.
    // Open flags decide, for example, whether O_DIRECT is accepted.
    virtual int open_errno(int flags) const {
        (void)flags;
        return open_errno();
    }
    // Result of a positioned read on a descriptor opened with flags: bytes, or -1 with errno set.
    virtual ssize_t pread(void* buf, size_t count, off_t offset, long flags);
    // Result of posix_fadvise: 0 or an error number.
    virtual int fadvise(off_t offset, off_t len, int advice);
    // What fstat says the node is: a character device unless it is a block device.
    virtual mode_t file_type() const { return S_IFCHR; }
    // The device numbers fstat gives (st_rdev).
    virtual dev_t rdev() const { return 0; }
    // A file of /sys: what a read finds there now. False: no such text, a read fails.
    virtual bool text(std::string& out) const {
        (void)out;
        return false;
    }
};

// What mknod leaves when no device answers to the numbers: opening it fails.
class NoDeviceNode final : public Node {
public:
    int open_errno() const override { return ENXIO; }
};

// How a simulated process ended. Thrown out of the code under test.
struct Ended {
    enum How { Exit, ExitNow, Abort, Exec, SleepLimit, Signal } how;
    int status = 0;  // Signal: the signal's number
};

struct SyslogRecord {
    int priority;
    std::string text;  // header and message
};

// One journal entry as journald keeps it: (name, value) per field, in order.
using JournalEntry = std::vector<std::pair<std::string, std::string>>;

struct ExecRecord {
    std::string path;
    std::vector<std::string> argv;
};

class SimMachine final : public sk::Machine {
public:
    SimMachine();
    ~SimMachine() override;

    // --- the machine's devices
    void add_node(const std::string& path, std::shared_ptr<Node> node);
    // The device behind path is gone: its name no longer opens.
    void remove_node(const std::string& path);
    // A character device that appears at a path once mknod is called with its numbers.
    void add_chardev(dev_t dev, std::shared_ptr<Node> node);
    std::shared_ptr<Node> node_at(const std::string& path) const;
    // /proc/devices text; nullopt: the file cannot be opened.
    std::optional<std::string> proc_devices;
    // Descriptors on simulated nodes that are open now.
    int open_descriptors() const;
    // Every (path, request) ioctl issued, in order.
    std::vector<std::pair<std::string, unsigned long>> ioctls;
    // Files under /run that exist on this machine (open_mode creates them there;
    // the real /run is never reached).
    std::vector<std::string> run_files;
    // Every open called, in order: (path, flags).
    std::vector<std::pair<std::string, int>> opens;
    struct MknodRecord {
        std::string path;
        mode_t mode;
        dev_t dev;
    };
    std::vector<MknodRecord> mknods;
    // Symbolic links of the simulated /sys: path -> target as the kernel
    // writes it (relative). readlink follows the links on the way, as path
    // lookup does; nothing else of /sys exists.
    std::map<std::string, std::string> links;
    // Every path readlink was given, in order.
    std::vector<std::string> readlinks;
    // Real files that something is mounted over: a rename onto one fails with
    // this errno (EBUSY as the kernel says, or EXDEV), as in a container.
    std::map<std::string, int> mount_points;

    // --- the process
    // Process-level calls in order, as short texts: "daemon 0 0", "fork", "exec <path> <args>",
    // "sleep 10", "signal 17 ign", "setsid", "chdir /", "dup2 0", "openlog skavreld", "ioprio idle".
    std::vector<std::string> events;
    std::uint64_t released_bytes = 0;  // given back by madvise_dontneed
    std::vector<SyslogRecord> syslog_lines;
    // journald's socket exists (the machine runs journald). Off: no journal,
    // as in a container or under another init system.
    bool journal_socket = false;
    // Non-zero: sending an entry fails with this error number.
    int journal_errno = 0;
    // The entries journald received; sending records "journal <MESSAGE>" in events.
    std::vector<JournalEntry> journal;
    std::vector<ExecRecord> execs;
    struct OpenlogRecord {
        std::string ident;
        int option;
        int facility;
    };
    std::vector<OpenlogRecord> openlogs;
    // Allocations that succeed before every later one fails (-1: no limit).
    long malloc_limit = -1;
    // Every block handed out, for a test that ends a run half way to free.
    std::vector<void*> allocations;
    // Programs whose exec fails with the errno given (as for a missing program).
    std::map<std::string, int> exec_errno;
    // Decides what each fork returns; default: the parent side, pids from 100 on.
    std::function<pid_t()> on_fork;
    // Sleeps allowed before the process is ended with Ended::SleepLimit (-1: no limit).
    long sleep_limit = -1;
    std::vector<unsigned> sleeps;
    pid_t setsid_result = 1;
    struct FadviseRecord {
        off_t offset;
        off_t len;
        int advice;
    };
    std::vector<FadviseRecord> fadvises;
    // Every read on a real file: (offset, count asked).
    std::vector<std::pair<off_t, size_t>> reads;

    // --- time, for the verifier's pacing
    // The monotonic clock. Sleeps move it on, and so do reads of a block
    // device that takes time (block_device.h); nothing else does.
    std::int64_t now_ns = 1'000'000'000;
    // Once a sleep would wake past this time, or a block device is read
    // after it, the process is ended with Ended::SleepLimit (-1: no limit).
    // sleep_limit still counts sleep() calls.
    std::int64_t run_until_ns = -1;
    // Every clock_nanosleep: (time asleep from, time woken) in ns.
    std::vector<std::pair<std::int64_t, std::int64_t>> naps;
    // Every rename: (from, to).
    std::vector<std::pair<std::string, std::string>> renames;
    // --- children, as their parent sees them
    // What the next child forked (on the parent's side) does: it reads its
    // standard input, a pipe it inherited, to the end (or not at all), then
    // runs for runs_ns more (-1: never ends by itself) and exits with status.
    struct ChildPlan {
        int status = 0;
        std::int64_t runs_ns = 0;
        bool reads_input = true;
    };
    ChildPlan child_plan;
    // When set, decides the plan of each child forked instead of child_plan
    // (a transport that refuses, then works).
    std::function<ChildPlan()> next_child_plan;
    struct Child {
        pid_t pid = 0;
        ChildPlan plan;
        std::int64_t forked_ns = 0;
        std::string input{};       // what it read from its standard input
        bool input_ended = false;  // it read to the end of it
        std::int64_t ends_ns = -1;  // -1: not (yet) known to end
        int killed_by = 0;
        bool reaped = false;
        bool through_pipe = false;  // it reads what the parent writes into a pipe
    };
    std::vector<Child> children;
    // The child with this pid, or null.
    Child* child(pid_t pid);
    // Programs installed on this machine (access with X_OK finds them);
    // nothing else is, whatever the real machine has. By default a mail
    // transport, as a server has.
    std::vector<std::string> programs{"/usr/sbin/sendmail"};
    std::string hostname = "testhost";
    // Ends of pipes open in this process now.
    int open_pipe_ends() const;
    // Bytes a pipe holds while nobody reads it.
    std::size_t pipe_capacity = 65536;

    // Every exchange of two names, in the order given.
    std::vector<std::pair<std::string, std::string>> exchanges;

    // --- other processes and signals
    // Processes alive besides the one under test: pid -> command line, as
    // /proc lists them and /proc/<pid>/cmdline reads. A fork's parent side
    // adds the child as {"skavreld"}; a test adds what a program left behind
    // (a daemon that detached under another pid).
    std::map<pid_t, std::vector<std::string>> processes;
    // Directories list_dir finds besides /proc: path -> names in it.
    std::map<std::string, std::vector<std::string>> dirs;
    // Their parents, as /proc/<pid>/stat tells them; a fork's child is the
    // forking process's. Absent: init (1), as for a daemon that detached.
    std::map<pid_t, pid_t> parents;
    // A child of this program's own (not fed through a pipe) ends now: with
    // exit status, or killed by signal when it is non-zero; its parent gets
    // SIGCHLD. It is a zombie until reaped.
    void end_child(pid_t child_pid, int status, int by_signal = 0);
    // Whether PR_SET_CHILD_SUBREAPER was asked for.
    bool subreaper = false;
    // Processes that catch SIGTERM and stay; SIGKILL ends them.
    std::set<pid_t> term_ignored;
    // Processes alive that refuse this process's signals (EPERM), as one
    // under other credentials does; nothing sent reaches them.
    std::set<pid_t> refuses_signals;
    // Every kill: (pid, signal).
    std::vector<std::pair<pid_t, int>> kills;
    // Runs as each of them arrives, before the handler: what happened on the
    // machine that made someone send it (a disk pushed in, then udev's reload).
    std::function<void(int sig)> on_signal;
    // Non-zero: exchanges fail with this errno, as on a file system that
    // has none (EINVAL); otherwise they are done on the real files.
    int exchange_errno = 0;
    // The wall clock (CLOCK_REALTIME) is the monotonic clock plus this; a
    // test sets the date with set_realtime_s.
    std::int64_t realtime_offset_ns = 1'767'225'600'000'000'000 - 1'000'000'000;  // 2026-01-01 at now_ns's start
    void set_realtime_s(std::int64_t s) { realtime_offset_ns = s * 1'000'000'000 - now_ns; }
    // Signals sent to the process: (time on the monotonic clock, signal).
    // One is delivered when a sleep reaches its time (the sleep ends early,
    // as the kernel ends it) or after a read of a block device that took the
    // clock past it. Its handler runs; without one, SIGTERM and the like end
    // the process (Ended::Signal).
    std::vector<std::pair<std::int64_t, int>> signals_at;
    // Delivers every signal whose time has come; true if one was.
    bool deliver_due_signals();
    // getpid (a forked child side gets a new one) and geteuid (the test's own,
    // so that the files it makes belong to the simulated process).
    pid_t pid = 99;
    uid_t euid;

    // Every process of the runs so far has ended: the kernel closes their
    // descriptors and drops their locks. Kept records stay.
    void processes_gone();
    // Every unlink and unlinkat asked for, in order, as paths (real files;
    // device paths are refused).
    std::vector<std::string> unlinks;
    // Processes alive besides the test's own: kill(pid, 0) finds them, any
    // other pid is ESRCH. Signals other than 0 are recorded in events as
    // "kill <pid> <sig>".
    std::vector<pid_t> live_pids;
    // Start times (field 22 of /proc/PID/stat, clock ticks after boot) of
    // this process and the others alive; a pid not here started at 4200 + pid.
    // /proc/PID/stat exists for this process, processes and live_pids.
    std::map<pid_t, std::uint64_t> start_ticks;
    // The paths that some descriptor holds a flock on now.
    std::vector<std::string> locked_paths() const;
    // The descriptors open on a path now.
    std::vector<int> descriptors_on(const std::string& path) const;
    // The next run starts with descriptors 0-2 closed: an open takes the
    // lowest free number, as the kernel's does. The descriptors of earlier
    // runs keep their files and locks.
    void close_standard_descriptors();
    // The process environment.
    std::map<std::string, std::string> environment;
    // Called after each sleep and clock_nanosleep that ran to its end, when
    // the clock has moved on.
    std::function<void()> on_sleep;

    // --- kill points: the calls where a process saves, sends or sleeps
    // (a write, rename or fsync of a real file, a fork, a wait for a child,
    // a sleep). Each is counted as it is called; when the count reaches
    // kill_at the process ends there, before the call takes effect, as by
    // SIGKILL (Ended::Signal, 9). A first run with kill_at -1 counts them.
    long kill_points = 0;
    long kill_at = -1;
    std::string killed_in;  // the call the process was ended at

    // --- writes to real files
    // Non-zero: a write puts down at most this many bytes, a short write.
    std::size_t write_chunk = 0;
    // Bytes by which real files may still grow (-1: no limit); a write past
    // them is cut short and the next fails with ENOSPC, as on a full file
    // system. Cutting a file shorter gives its bytes back.
    long file_space = -1;
    // Called after each write, ftruncate and fsync of a real file, with the
    // call's name and the path the file was opened by.
    std::function<void(const std::string& call, const std::string& path)> on_file_call;

    // sk::Machine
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
    bool journal_present() override;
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

private:
    void kill_point(const char* call);
    // Moves the clock to wake, or to a signal due before then, which is
    // delivered (true); ends the process if that passes run_until_ns.
    bool pass_time_to(std::int64_t wake);
    // The path a name relative to a directory descriptor stands for.
    std::string path_at(int dirfd, const char* path) const;
    // The real file behind a descriptor, or -1 with errno EBADF.
    int real_fd(int fd) const;
    // The lowest free number at or above lowest.
    int new_fd(int lowest);
    void file_changed(const char* call, int fd);

    // A pipe made by pipe2. The first child forked while its read end is
    // open reads it; a child that inherits a write end without close-on-exec
    // keeps it open, and so never sees the end of its input.
    struct Pipe {
        bool cloexec = false;
        int read_fds = 0;   // ends open in this process
        int write_fds = 0;
        pid_t reader = 0;   // the child that reads it; 0: none
        bool child_writes = false;
        std::string held;   // written, not read
    };
    struct Open {
        std::string path;
        std::shared_ptr<Node> node;  // null: a real file
        int real_fd = -1;
        long flags = 0;
        // Shared by the numbers of one open file, as a flock is.
        std::shared_ptr<bool> locked = std::make_shared<bool>(false);
        std::shared_ptr<Pipe> pipe{};  // set for a pipe's end
        bool write_end = false;
        std::size_t pos = 0;  // of a /sys text
    };
    // Whether the child has ended by now (its end time passed, or killed).
    bool ended(const Child& c) const;
    // A child reached the end of its input: it ends runs_ns later.
    void input_ends(Child& c);
    ssize_t write_pipe(Open& o, const void* buf, size_t count);
    std::map<std::string, std::shared_ptr<Node>> nodes_;
    std::map<dev_t, std::shared_ptr<Node>> chardevs_;
    std::map<int, sighandler_t> handlers_;
    std::map<int, Open> fds_;
    int next_fd_ = 1000;
    std::set<int> free_standard_;
    pid_t next_pid_ = 100;
    std::string proc_buf_;
};

// Installs a SimMachine for the scope of a test and puts the previous one back.
class Installed {
public:
    explicit Installed(SimMachine& m) : old_(sk::install_machine(&m)) {}
    ~Installed() { sk::install_machine(old_); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

private:
    sk::Machine* old_;
};

}  // namespace sim
