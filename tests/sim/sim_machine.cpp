#include "sim/sim_machine.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

int Node::ioctl(unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

ssize_t Node::pread(void*, size_t, off_t, long) {
    errno = EINVAL;
    return -1;
}

int Node::fadvise(off_t, off_t, int) { return EBADF; }

SimMachine::SimMachine()
    : proc_devices(std::string("Character devices:\n  1 mem\n  4 /dev/vc/0\n  4 tty\n  5 /dev/tty\n"
                               " 10 misc\n 21 sg\n\nBlock devices:\n  8 sd\n 65 sd\n")) {}

SimMachine::~SimMachine() {
    for (auto& [fd, o] : fds_)
        if (o.real_fd >= 0)
            ::close(o.real_fd);
}

void SimMachine::add_node(const std::string& path, std::shared_ptr<Node> node) { nodes_[path] = std::move(node); }

void SimMachine::add_chardev(dev_t dev, std::shared_ptr<Node> node) { chardevs_[dev] = std::move(node); }

std::shared_ptr<Node> SimMachine::node_at(const std::string& path) const {
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

int SimMachine::open_descriptors() const {
    int n = 0;
    for (const auto& [fd, o] : fds_)
        if (o.node)
            n++;
    return n;
}

int SimMachine::open(const char* path, int flags) {
    std::string p = path;
    opens.emplace_back(p, flags);
    auto it = nodes_.find(p);
    if (it != nodes_.end()) {
        if (int e = it->second->open_errno(flags)) {
            errno = e;
            return -1;
        }
        int fd = next_fd_++;
        fds_[fd] = Open{p, it->second, -1, flags};
        return fd;
    }
    // Nothing of the real /dev is ever reached from a test.
    if (p.rfind("/dev/", 0) == 0 && p != "/dev/null") {
        errno = ENOENT;
        return -1;
    }
    int real = ::open(path, flags);
    if (real < 0)
        return -1;
    int fd = next_fd_++;
    fds_[fd] = Open{p, nullptr, real, flags};
    return fd;
}

// Files that may be created: under /run, simulated (the real /run is never
// reached); device paths are refused; anything else is a real file.
int SimMachine::open_mode(const char* path, int flags, mode_t mode) {
    std::string p = path;
    if (p.rfind("/run/", 0) != 0) {
        opens.emplace_back(p, flags);
        if (nodes_.count(p) || p.rfind("/dev/", 0) == 0) {
            errno = EACCES;
            return -1;
        }
        int real = ::open(path, flags, mode);
        if (real < 0)
            return -1;
        int fd = next_fd_++;
        fds_[fd] = Open{p, nullptr, real, flags};
        return fd;
    }
    opens.emplace_back(p, flags);
    bool exists = std::find(run_files.begin(), run_files.end(), p) != run_files.end();
    if (!exists && !(flags & O_CREAT)) {
        errno = ENOENT;
        return -1;
    }
    if (!exists)
        run_files.push_back(p);
    int fd = next_fd_++;
    fds_[fd] = Open{p, nullptr, -1, flags};
    return fd;
}

int SimMachine::flock(int fd, int operation) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    events.push_back("flock " + it->second.path + ((operation & LOCK_UN) ? " un" : " ex"));
    if (operation & LOCK_UN) {
        it->second.locked = false;
        return 0;
    }
    for (const auto& [other, o] : fds_)
        if (other != fd && o.locked && o.path == it->second.path) {
            errno = EWOULDBLOCK;
            return -1;
        }
    it->second.locked = true;
    return 0;
}

void SimMachine::processes_gone() {
    for (auto& [fd, o] : fds_)
        if (o.real_fd >= 0)
            ::close(o.real_fd);
    fds_.clear();
}

std::vector<std::string> SimMachine::locked_paths() const {
    std::vector<std::string> r;
    for (const auto& [fd, o] : fds_)
        if (o.locked)
            r.push_back(o.path);
    return r;
}

int SimMachine::close(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    if (it->second.real_fd >= 0)
        ::close(it->second.real_fd);
    fds_.erase(it);
    return 0;
}

int SimMachine::ioctl(int fd, unsigned long request, void* arg) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    ioctls.emplace_back(it->second.path, request);
    if (!it->second.node) {
        errno = ENOTTY;
        return -1;
    }
    return it->second.node->ioctl(request, arg);
}

int SimMachine::fcntl(int fd, int cmd, long arg) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    if (cmd == F_GETFL)
        return static_cast<int>(it->second.flags);
    if (cmd == F_SETFL) {
        it->second.flags = arg;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

ssize_t SimMachine::read(int fd, void* buf, size_t count) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    if (it->second.real_fd < 0) {
        errno = EINVAL;
        return -1;
    }
    reads.emplace_back(::lseek(it->second.real_fd, 0, SEEK_CUR), count);
    return ::read(it->second.real_fd, buf, count);
}

int SimMachine::real_fd(int fd) const {
    auto it = fds_.find(fd);
    if (it == fds_.end() || it->second.real_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return it->second.real_fd;
}

off_t SimMachine::lseek(int fd, off_t offset, int whence) {
    int real = real_fd(fd);
    return real < 0 ? -1 : ::lseek(real, offset, whence);
}

int SimMachine::dup2(int oldfd, int newfd) {
    events.push_back("dup2 " + std::to_string(newfd));
    (void)oldfd;
    return newfd;
}

int SimMachine::posix_fadvise(int fd, off_t offset, off_t len, int advice) {
    fadvises.push_back({offset, len, advice});
    auto it = fds_.find(fd);
    if (it != fds_.end() && it->second.node)
        return it->second.node->fadvise(offset, len, advice);
    if (it == fds_.end() || it->second.real_fd < 0)
        return EBADF;
    return ::posix_fadvise(it->second.real_fd, offset, len, advice);
}

int SimMachine::mknod(const char* path, mode_t mode, dev_t dev) {
    mknods.push_back({path, mode, dev});
    if (nodes_.count(path)) {
        errno = EEXIST;
        return -1;
    }
    auto it = chardevs_.find(dev);
    if (it != chardevs_.end())
        nodes_[path] = it->second;
    else
        nodes_[path] = std::make_shared<NoDeviceNode>();
    return 0;
}

int SimMachine::rename(const char* from, const char* to) {
    renames.emplace_back(from, to);
    auto it = mount_points.find(to);
    if (it != mount_points.end()) {
        errno = it->second;
        return -1;
    }
    return ::rename(from, to);
}

int SimMachine::rename_exchange(const char* a, const char* b) {
    exchanges.emplace_back(a, b);
    if (exchange_errno != 0) {
        errno = exchange_errno;
        return -1;
    }
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

FILE* SimMachine::open_proc_devices() {
    if (!proc_devices)
        return nullptr;
    proc_buf_ = *proc_devices;
    return fmemopen(proc_buf_.data(), proc_buf_.size(), "r");
}

void* SimMachine::malloc(std::size_t size) {
    if (malloc_limit >= 0 && static_cast<long>(allocations.size()) >= malloc_limit)
        return nullptr;
    void* p = std::malloc(size);
    if (p != nullptr)
        allocations.push_back(p);
    return p;
}

pid_t SimMachine::fork() {
    events.push_back("fork");
    if (on_fork)
        return on_fork();
    return next_pid_++;
}

int SimMachine::daemon(int nochdir, int noclose) {
    events.push_back("daemon " + std::to_string(nochdir) + " " + std::to_string(noclose));
    return 0;
}

int SimMachine::execv(const char* path, char* const argv[]) {
    ExecRecord r{path, {}};
    std::string e = std::string("exec ") + path;
    for (int i = 0; argv[i]; i++) {
        r.argv.emplace_back(argv[i]);
        e += std::string(" ") + argv[i];
    }
    events.push_back(e);
    auto failing = exec_errno.find(path);
    if (failing != exec_errno.end()) {
        errno = failing->second;
        return -1;
    }
    execs.push_back(r);
    throw Ended{Ended::Exec, 0};
}

pid_t SimMachine::setsid() {
    events.push_back("setsid");
    return setsid_result;
}

int SimMachine::chdir(const char* path) {
    events.push_back(std::string("chdir ") + path);
    return 0;
}

unsigned SimMachine::sleep(unsigned seconds) {
    events.push_back("sleep " + std::to_string(seconds));
    sleeps.push_back(seconds);
    if (sleep_limit >= 0 && static_cast<long>(sleeps.size()) > sleep_limit)
        throw Ended{Ended::SleepLimit, 0};
    pass_time_to(now_ns + static_cast<std::int64_t>(seconds) * 1'000'000'000);
    return 0;
}

void SimMachine::pass_time_to(std::int64_t wake) {
    if (run_until_ns >= 0 && wake > run_until_ns)
        throw Ended{Ended::SleepLimit, 0};
    if (wake > now_ns)
        now_ns = wake;
}

sighandler_t SimMachine::signal(int sig, sighandler_t handler) {
    events.push_back("signal " + std::to_string(sig) + (handler == SIG_IGN ? " ign" : " other"));
    return SIG_DFL;
}

int SimMachine::ioprio_set_idle() {
    events.push_back("ioprio idle");
    return 0;
}

void SimMachine::openlog(const char* ident, int option, int facility) {
    events.push_back(std::string("openlog ") + ident);
    openlogs.push_back({ident, option, facility});
}

void SimMachine::syslog(int priority, const char* header, const char* text) {
    std::string t = std::string(header) + text;
    events.push_back("syslog " + std::to_string(priority) + " " + t);
    syslog_lines.push_back({priority, t});
}

void SimMachine::exit(int status) {
    events.push_back("exit " + std::to_string(status));
    throw Ended{Ended::Exit, status};
}

void SimMachine::exit_now(int status) {
    events.push_back("_exit " + std::to_string(status));
    throw Ended{Ended::ExitNow, status};
}

void SimMachine::abort() {
    events.push_back("abort");
    throw Ended{Ended::Abort, 0};
}

ssize_t SimMachine::pread(int fd, void* buf, size_t count, off_t offset) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    if (it->second.node)
        return it->second.node->pread(buf, count, offset, it->second.flags);
    reads.emplace_back(offset, count);
    return ::pread(it->second.real_fd, buf, count, offset);
}

ssize_t SimMachine::write(int fd, const void* buf, size_t count) {
    int real = real_fd(fd);
    return real < 0 ? -1 : ::write(real, buf, count);
}

int SimMachine::ftruncate(int fd, off_t length) {
    int real = real_fd(fd);
    return real < 0 ? -1 : ::ftruncate(real, length);
}


int SimMachine::mkdir(const char* path, mode_t mode) {
    if (std::string(path).rfind("/dev", 0) == 0) {
        errno = EACCES;
        return -1;
    }
    return ::mkdir(path, mode);
}

int SimMachine::clock_gettime(clockid_t, timespec* ts) {
    ts->tv_sec = static_cast<time_t>(now_ns / 1'000'000'000);
    ts->tv_nsec = static_cast<long>(now_ns % 1'000'000'000);
    return 0;
}

int SimMachine::clock_nanosleep(clockid_t, int flags, const timespec* request, timespec*) {
    std::int64_t ns = static_cast<std::int64_t>(request->tv_sec) * 1'000'000'000 + request->tv_nsec;
    std::int64_t wake = (flags & TIMER_ABSTIME) ? ns : now_ns + ns;
    naps.emplace_back(now_ns, wake > now_ns ? wake : now_ns);
    pass_time_to(wake);
    return 0;
}

int SimMachine::fchmod(int fd, mode_t mode) {
    int real = real_fd(fd);
    return real < 0 ? -1 : ::fchmod(real, mode);
}

// Real files and directories, as open_mode's; the machine's /dev is never reached.
int SimMachine::unlink(const char* path) {
    unlinks.emplace_back(path);
    if (std::string(path).rfind("/dev/", 0) == 0 || nodes_.count(path)) {
        errno = EACCES;
        return -1;
    }
    return ::unlink(path);
}

DIR* SimMachine::opendir(const char* path) {
    if (std::string(path).rfind("/dev", 0) == 0) {
        errno = EACCES;
        return nullptr;
    }
    return ::opendir(path);
}

dirent* SimMachine::readdir(DIR* dir) { return ::readdir(dir); }
int SimMachine::closedir(DIR* dir) { return ::closedir(dir); }

int SimMachine::kill(pid_t pid, int sig) {
    if (sig != 0)
        events.push_back("kill " + std::to_string(pid) + " " + std::to_string(sig));
    if (pid > 0 && std::find(live_pids.begin(), live_pids.end(), pid) != live_pids.end())
        return 0;
    errno = ESRCH;
    return -1;
}

}  // namespace sim
