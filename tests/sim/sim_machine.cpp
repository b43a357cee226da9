/*
 * Plays the kernel and C library for a program under test. Descriptor calls go through fds_, whose
 * entries are backed by a simulated Node, a Pipe, a real descriptor or nothing but a path; many
 * calls also log themselves in lists such as events. Time is now_ns, which sleeps, waits and
 * blocked pipe writes move forward through pass_time_to, delivering the signals that fall due on
 * the way. Whatever would end the process, or block it for good, throws Ended, so callers must let
 * that exception through.
 */
#include "sim/sim_machine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/uio.h>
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
                               " 10 misc\n 21 sg\n\nBlock devices:\n  8 sd\n 65 sd\n")),
      euid(::geteuid()) {}

SimMachine::~SimMachine() {
    // Entries without a host descriptor carry -1 in real_fd; the others are owned by the table and
    // would leak from the test process if not closed here.
    for (auto& [fd, o] : fds_)
        if (o.real_fd >= 0)
            ::close(o.real_fd);
}

void SimMachine::add_node(const std::string& path, std::shared_ptr<Node> node) { nodes_[path] = std::move(node); }

void SimMachine::remove_node(const std::string& path) { nodes_.erase(path); }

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
    // Logged before the outcome is known, so failed opens are in the list too. The lookup order
    // matters: a registered node wins over the simulated /proc, then unknown devices are refused,
    // and what is left is opened on the host.
    opens.emplace_back(p, flags);
    auto it = nodes_.find(p);
    if (it != nodes_.end()) {
        if (int e = it->second->open_errno(flags)) {
            errno = e;
            return -1;
        }
        int fd = new_fd(0);
        fds_[fd] = Open{p, it->second, -1, flags};
        return fd;
    }
    // A simulated process's command line (NUL-terminated arguments), or its
    // status line as the kernel writes it: the name in parentheses (it may
    // hold blanks and parentheses), then 49 numbers and letters, the parent
    // the 4th field and the start time the 22nd.
    unsigned pid = 0;
    char tail[16] = "";
    // The width of 15 leaves room for the NUL in tail. The whole rest must match: /proc/12/stat is
    // simulated, while /proc/12/status and /proc/self/stat fall through to the host's files.
    if (std::sscanf(path, "/proc/%u/%15s", &pid, tail) == 2 &&
        (std::strcmp(tail, "cmdline") == 0 || std::strcmp(tail, "stat") == 0)) {
        const pid_t p_id = static_cast<pid_t>(pid);
        auto proc = processes.find(p_id);
        const bool stat = std::strcmp(tail, "stat") == 0;
        // A command line exists just for entries in processes, but a status line also for this
        // process itself and for live_pids. That is why proc may be dereferenced unchecked in the
        // cmdline branch and needs a check in the other.
        const bool alive = proc != processes.end() ||
                           (stat && (p_id == this->pid || std::find(live_pids.begin(), live_pids.end(), p_id) !=
                                                              live_pids.end()));
        if (!alive) {
            errno = ENOENT;
            return -1;
        }
        std::string text;
        if (!stat) {
            for (const auto& a : proc->second)
                text += a + '\0';
        } else {
            // comm is the program's name, cut to 15 bytes.
            std::string comm = proc != processes.end() && !proc->second.empty() ? proc->second[0] : "skavreld";
            // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is
            // kept; /usr/sbin/sendmail becomes sendmail.
            comm = comm.substr(comm.rfind('/') + 1).substr(0, 15);
            auto parent = parents.find(p_id);
            auto st = start_ticks.find(p_id);
            // Unless a test sets a start time, it is derived from the number, so different
            // processes differ: process 7 started at tick 4207.
            const std::uint64_t started =
                st != start_ticks.end() ? st->second : 4200 + static_cast<std::uint64_t>(p_id);
            text = std::to_string(p_id) + " (" + comm + ") S " +
                   std::to_string(parent == parents.end() ? 1 : parent->second) + " " + std::to_string(p_id) + " " +
                   std::to_string(p_id) + " 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(started) +
                   " 1234567 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
        }
        // The text goes into a real in-memory file so that the ordinary read, pread and lseek
        // paths serve it. It must be rewound, since writing leaves the offset at the end and the
        // first read would find nothing. A failure here is the host's trouble and not a simulated
        // error, hence the abort.
        int real = ::memfd_create("proc", MFD_CLOEXEC);
        if (real < 0 || ::write(real, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::lseek(real, 0, SEEK_SET) != 0)
            std::abort();
        int fd = next_fd_++;
        fds_[fd] = Open{p, nullptr, real, flags};
        return fd;
    }
    // Nothing of the real /dev is ever reached from a test, nor of the real
    // /sys: the disks there are the test machine's own.
    if ((p.rfind("/dev/", 0) == 0 && p != "/dev/null") || p.rfind("/sys/", 0) == 0) {
        errno = ENOENT;
        return -1;
    }
    int real = ::open(path, flags);
    if (real < 0)
        return -1;
    int fd = new_fd(0);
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
        int fd = new_fd(0);
        fds_[fd] = Open{p, nullptr, real, flags};
        return fd;
    }
    opens.emplace_back(p, flags);
    // run_files remembers names only. A descriptor made here has neither node nor real descriptor:
    // flock and fstat work on it, read fails with EINVAL and write with EBADF.
    bool exists = std::find(run_files.begin(), run_files.end(), p) != run_files.end();
    if (!exists && !(flags & O_CREAT)) {
        errno = ENOENT;
        return -1;
    }
    if (!exists)
        run_files.push_back(p);
    int fd = new_fd(0);
    fds_[fd] = Open{p, nullptr, -1, flags};
    return fd;
}

int SimMachine::flock(int fd, int operation) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    // Attempts are logged before they are decided, so an "ex" event does not prove that the lock
    // was obtained.
    events.push_back("flock " + it->second.path + ((operation & LOCK_UN) ? " un" : " ex"));
    if (operation & LOCK_UN) {
        *it->second.locked = false;
        return 0;
    }
    // Locks belong to the open file and not to the number: duplicates share one locked flag, and
    // comparing the pointers lets a lock be taken again through any of them. An entry for the same
    // path with another flag that is set makes the call fail. It never waits, with or without
    // LOCK_NB, and a shared request is treated as an exclusive one.
    for (const auto& [other, o] : fds_)
        if (o.locked != it->second.locked && *o.locked && o.path == it->second.path) {
            errno = EWOULDBLOCK;
            return -1;
        }
    *it->second.locked = true;
    return 0;
}

void SimMachine::processes_gone() {
    // Drops the descriptors as the end of a process would, and with them the locks, which live in
    // the entries. It does not go through close, so no pipe reader is told of an end of input.
    // Files under /run, children and processes stay for a following run.
    for (auto& [fd, o] : fds_)
        if (o.real_fd >= 0)
            ::close(o.real_fd);
    fds_.clear();
    free_standard_.clear();
}

std::vector<std::string> SimMachine::locked_paths() const {
    std::vector<std::string> r;
    for (const auto& [fd, o] : fds_)
        if (*o.locked)
            r.push_back(o.path);
    return r;
}

std::vector<int> SimMachine::descriptors_on(const std::string& path) const {
    std::vector<int> r;
    for (const auto& [fd, o] : fds_)
        if (o.path == path)
            r.push_back(fd);
    return r;
}

void SimMachine::close_standard_descriptors() {
    // Leaves 0 to 2 free, as for a program launched with its standard streams closed, so the next
    // opens are given these numbers. An entry already there is moved to a fresh number instead of
    // being closed.
    for (int fd = 0; fd <= 2; fd++) {
        auto it = fds_.find(fd);
        if (it != fds_.end()) {
            fds_[next_fd_++] = it->second;
            fds_.erase(fd);
        }
        free_standard_.insert(fd);
    }
}

int SimMachine::new_fd(int lowest) {
    // Takes the lowest free standard number that is not below lowest, else a fresh one: with 0 and
    // 2 free, lowest 1 gives 2. Numbers above 2 are not handed out again after a close, so a stale
    // one fails with EBADF instead of reaching another file.
    auto it = free_standard_.lower_bound(lowest);
    if (it == free_standard_.end())
        return next_fd_++;
    int fd = *it;
    free_standard_.erase(it);
    return fd;
}

int SimMachine::close(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    if (it->second.real_fd >= 0)
        ::close(it->second.real_fd);
    // Closing the last write end is how a reading child learns that its input is complete, and
    // from then its planned running time counts. If the child inherited a write end itself
    // (child_writes), the end of input never comes. A reader of 0 means that no child has taken
    // the pipe yet.
    if (std::shared_ptr<Pipe> p = it->second.pipe) {
        if (!it->second.write_end) {
            p->read_fds--;
        } else if (--p->write_fds == 0 && !p->child_writes && p->reader != 0) {
            Child* c = child(p->reader);
            if (c != nullptr && !ended(*c) && c->plan.reads_input && !c->input_ended)
                input_ends(*c);
        }
    }
    fds_.erase(it);
    if (fd <= 2)
        free_standard_.insert(fd);
    return 0;
}

int SimMachine::ioctl(int fd, unsigned long request, void* arg) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    // Logged by path rather than by number, so that a test can tell which device was asked. Only
    // nodes answer; real files, pipes and files under /run get ENOTTY.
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
    if (cmd == F_GETFD)
        return (it->second.flags & O_CLOEXEC) ? FD_CLOEXEC : 0;
    if (cmd == F_DUPFD_CLOEXEC) {
        // A second number for the same open file: its lock is shared.
        Open dup = it->second;
        // The host descriptor is duplicated as well, so each entry owns one and closing either
        // leaves the other usable. The two host descriptors share a file offset, as duplicates do.
        if (dup.real_fd >= 0 && (dup.real_fd = ::fcntl(dup.real_fd, F_DUPFD_CLOEXEC, 0)) < 0)
            return -1;
        dup.flags |= O_CLOEXEC;
        int fd2 = new_fd(static_cast<int>(arg));
        fds_[fd2] = dup;
        return fd2;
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
    if (it->second.node) {
        // sysfs makes the text afresh for each open file and reads on through it.
        std::string t;
        if (!it->second.node->text(t)) {
            errno = EINVAL;
            return -1;
        }
        std::size_t& pos = it->second.pos;
        // A position at or past the end gives 0 bytes, the end of file. With 10 bytes of text,
        // position 8 and a count of 4, this read returns 2 bytes and the next one 0.
        const std::size_t n = pos < t.size() ? std::min(count, t.size() - pos) : 0;
        std::memcpy(buf, t.data() + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    }
    if (it->second.real_fd < 0) {
        errno = EINVAL;
        return -1;
    }
    // The offset has to be taken before the read moves it. The list thus holds where each read
    // from a real descriptor began and how much was asked for, not how much came.
    reads.emplace_back(::lseek(it->second.real_fd, 0, SEEK_CUR), count);
    return ::read(it->second.real_fd, buf, count);
}

int SimMachine::real_fd(int fd) const {
    // The gate for calls that make sense just for host files, such as write, fsync and fchmod.
    // Nodes, pipes and files under /run are turned away with EBADF, so callers need only test for
    // a negative result.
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
    // Only the request is logged: the descriptor table stays as it was, and oldfd is not checked.
    events.push_back("dup2 " + std::to_string(newfd));
    (void)oldfd;
    return newfd;
}

int SimMachine::posix_fadvise(int fd, off_t offset, off_t len, int advice) {
    // posix_fadvise reports its error as the return value and leaves errno alone, so the failures
    // below are returned as plain numbers and not as -1.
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
    // The new name shares the registered node object, so state kept in the node is seen through
    // every path made for that device number. A number without a registered device still gets a
    // name, backed by a NoDeviceNode.
    auto it = chardevs_.find(dev);
    if (it != chardevs_.end())
        nodes_[path] = it->second;
    else
        nodes_[path] = std::make_shared<NoDeviceNode>();
    return 0;
}

int SimMachine::rename(const char* from, const char* to) {
    renames.emplace_back(from, to);
    // A target listed as a mount point fails with the error the test chose for it, before the
    // host's rename is tried, so no file has moved.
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
    // fmemopen reads from the buffer it is given and does not copy it, so the text has to outlive
    // this call and is kept in a member. A second call replaces the text under a stream that is
    // still open.
    proc_buf_ = *proc_devices;
    return fmemopen(proc_buf_.data(), proc_buf_.size(), "r");
}

namespace {

// An absolute path with "." and ".." worked out; relative targets are taken from dir.
std::string normal_path(const std::string& dir, const std::string& path) {
    // Works on text alone and does not look at links. For dir /sys/block and path ../devices/sda
    // the parts are sys and block, then block is dropped, giving /sys/devices/sda. A ".." at the
    // root is ignored, and empty parts from doubled or trailing slashes vanish.
    std::vector<std::string> parts;
    const std::string whole = path.rfind('/', 0) == 0 ? path : dir + "/" + path;
    std::size_t at = 0;
    while (at <= whole.size()) {
        std::size_t end = whole.find('/', at);
        if (end == std::string::npos)
            end = whole.size();
        const std::string part = whole.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace

ssize_t SimMachine::readlink(const char* path, char* buf, size_t size) {
    readlinks.emplace_back(path);
    // Follow every link but the last component, as path lookup does.
    std::string p = normal_path("/", path);
    const std::size_t last = p.rfind('/');
    std::string dir = p.substr(0, last), name = p.substr(last + 1);
    std::string walked;
    // Each round replaces the first link found in the directory part and starts again from the
    // root, since the target may lead through further links. Say /sys/block/sda links to
    // ../devices/x/sda: looking up /sys/block/sda/device turns dir into /sys/devices/x/sda, and
    // the next round finds nothing more to follow.
    for (int hops = 0;; hops++) {
        walked.clear();
        bool followed = false;
        std::size_t at = 1;
        while (at <= dir.size()) {
            std::size_t end = dir.find('/', at);
            if (end == std::string::npos)
                end = dir.size();
            walked += "/" + dir.substr(at, end - at);
            if (auto l = links.find(walked); l != links.end()) {
                const std::string parent = walked.substr(0, walked.rfind('/'));
                dir = normal_path(parent.empty() ? "/" : parent, l->second) + dir.substr(end);
                followed = true;
                break;
            }
            at = end + 1;
        }
        if (!followed)
            break;
        // 40 links are followed and the 41st fails, so links that point at each other end in ELOOP
        // instead of looping for good.
        if (hops == 40) {
            errno = ELOOP;
            return -1;
        }
    }
    const std::string full = (dir == "/" ? "" : dir) + "/" + name;
    auto l = links.find(full);
    if (l == links.end()) {
        // A directory that holds links is there, but is no link.
        bool is_dir = false;
        // The slash after full matters: a link /sys/ab/x must not make /sys/a look like a
        // directory.
        for (const auto& [k, v] : links)
            is_dir = is_dir || k.rfind(full + "/", 0) == 0;
        errno = is_dir ? EINVAL : ENOENT;
        return -1;
    }
    // As with the real call, a long target is cut to size without an error and no NUL is added;
    // the caller has to use the returned length.
    const std::size_t n = std::min(size, l->second.size());
    std::memcpy(buf, l->second.data(), n);
    return static_cast<ssize_t>(n);
}

void* SimMachine::malloc(std::size_t size) {
    // The limit counts allocations that succeeded: 0 fails the first request, 3 lets three
    // through, and a negative limit switches the check off.
    if (malloc_limit >= 0 && static_cast<long>(allocations.size()) >= malloc_limit)
        return nullptr;
    void* p = std::malloc(size);
    if (p != nullptr)
        allocations.push_back(p);
    return p;
}

void SimMachine::kill_point(const char* call) {
    // One counter runs over the calls of all kinds that come here, so kill_at 3 kills in the third
    // of them whichever it is. Callers place this ahead of the call's real work, so the killed
    // call has had no effect on files or children.
    if (++kill_points != kill_at)
        return;
    killed_in = call;
    throw Ended{Ended::Signal, SIGKILL};
}

pid_t SimMachine::fork() {
    kill_point("fork");
    events.push_back("fork");
    // The result decides whose side the run goes on with: 0 makes it the child, under a new
    // process number; a negative value is a failed fork, for which on_fork must set errno; a
    // positive one keeps it the parent.
    const pid_t r = on_fork ? on_fork() : next_pid_++;
    if (r == 0)
        pid = next_pid_++;
    if (r <= 0)
        return r;
    Child c{r, next_child_plan ? next_child_plan() : child_plan, now_ns};
    bool reads_pipe = false;
    // The child takes over every read end that no earlier child has claimed. Without close-on-exec
    // it also inherits a write end that is still open, and then holds its own input open: it never
    // sees the end of it, even after the parent closes its side.
    for (auto& [fd, o] : fds_) {
        if (!o.pipe || o.write_end || o.pipe->reader != 0)
            continue;
        o.pipe->reader = r;
        o.pipe->child_writes = o.pipe->write_fds > 0 && !o.pipe->cloexec;
        reads_pipe = true;
    }
    // A child fed through a pipe runs a program (a mail transport) that the
    // test plans; the others are this program's own processes (verifiers).
    c.through_pipe = reads_pipe;
    if (!reads_pipe) {
        processes[r] = {"skavreld"};
        parents[r] = pid;
    }
    children.push_back(c);
    // The program's own processes run until killed or ended by the test.
    if (reads_pipe && !c.plan.reads_input)
        input_ends(children.back());
    return r;
}

SimMachine::Child* SimMachine::child(pid_t pid) {
    for (Child& c : children)
        if (c.pid == pid)
            return &c;
    return nullptr;
}

// No event marks a planned end: a child counts as ended as soon as the clock reaches ends_ns. A
// negative ends_ns means that no end is known.
bool SimMachine::ended(const Child& c) const { return c.killed_by != 0 || (c.ends_ns >= 0 && now_ns >= c.ends_ns); }

void SimMachine::input_ends(Child& c) {
    c.input_ended = c.plan.reads_input;
    // With a negative runs_ns the child gets no end time, and a blocking wait for it ends the run.
    if (c.plan.runs_ns >= 0)
        c.ends_ns = now_ns + c.plan.runs_ns;
}

// What the process opened at 0-2, or left free there, becomes /dev/null,
// as glibc's daemon() does; it changes nothing if /dev/null cannot be opened.
int SimMachine::daemon(int nochdir, int noclose) {
    events.push_back("daemon " + std::to_string(nochdir) + " " + std::to_string(noclose));
    if (noclose)
        return 0;
    // Checked before any descriptor is touched, so that a failure leaves the standard streams as
    // they were.
    if (auto n = nodes_.find("/dev/null"); n != nodes_.end() && n->second->open_errno(O_RDWR)) {
        errno = n->second->open_errno(O_RDWR);
        return -1;
    }
    for (int fd = 0; fd <= 2; fd++) {
        auto it = fds_.find(fd);
        if (it == fds_.end() && !free_standard_.count(fd))
            continue;  // the launcher's own stream
        if (it != fds_.end() && it->second.real_fd >= 0)
            ::close(it->second.real_fd);
        free_standard_.erase(fd);
        // O_CLOEXEC is for the host descriptor only, to keep it out of programs the test process
        // might start. The simulated flags leave it out, so F_GETFD reports that the stream
        // survives an exec.
        fds_[fd] = Open{"/dev/null", nullptr, ::open("/dev/null", O_RDWR | O_CLOEXEC), O_RDWR};
    }
    return 0;
}

int SimMachine::execv(const char* path, char* const argv[]) {
    ExecRecord r{path, {}};
    std::string e = std::string("exec ") + path;
    for (int i = 0; argv[i]; i++) {
        r.argv.emplace_back(argv[i]);
        e += std::string(" ") + argv[i];
    }
    // The event is logged for failed attempts too, while execs gets only those that succeed. A
    // successful exec does not return, so it leaves by exception.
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
    kill_point("sleep");
    events.push_back("sleep " + std::to_string(seconds));
    sleeps.push_back(seconds);
    // The sleep just logged counts: a limit of 2 lets two sleeps through and ends the run in the
    // third, before any time passes. This is how a daemon's endless loop is brought to a stop.
    if (sleep_limit >= 0 && static_cast<long>(sleeps.size()) > sleep_limit)
        throw Ended{Ended::SleepLimit, 0};
    const std::int64_t wake = now_ns + static_cast<std::int64_t>(seconds) * 1'000'000'000;
    // False means that the full time went by, and only then is on_sleep called. If a handler cut a
    // 10 second sleep short after 3.5 seconds, 6.5 are left and 6 is returned.
    if (!pass_time_to(wake)) {
        if (on_sleep)
            on_sleep();
        return 0;
    }
    // What is left, in whole seconds cut down, as glibc's sleep says: less
    // than a second left is 0.
    return static_cast<unsigned>((wake - now_ns) / 1'000'000'000);
}

bool SimMachine::pass_time_to(std::int64_t wake) {
    // A signal that is ignored does not wake the sleeper: the sleep goes on.
    for (;;) {
        // Picks the earliest signal due by wake; on a tie the one queued first stays. With wake at
        // 100, an ignored signal at 40 and a handled one at 70, the first round moves the clock to
        // 40 and goes on, and the second stops at 70 and returns true.
        auto due = signals_at.end();
        for (auto it = signals_at.begin(); it != signals_at.end(); ++it)
            if (it->first <= wake && (due == signals_at.end() || it->first < due->first))
                due = it;
        // A signal may have been queued for a moment already past. The clock must not run
        // backwards, so it is then delivered at the present time.
        const std::int64_t until = due == signals_at.end() ? wake : std::max(due->first, now_ns);
        // Checked before the clock moves, so a run that is ended here has not passed run_until_ns.
        if (run_until_ns >= 0 && until > run_until_ns)
            throw Ended{Ended::SleepLimit, 0};
        if (until > now_ns)
            now_ns = until;
        if (due == signals_at.end())
            return false;
        if (deliver_due_signals())
            return true;
    }
}

bool SimMachine::deliver_due_signals() {
    bool any = false;
    // An index is used because on_signal or a handler may queue further signals, which could
    // invalidate iterators. For the same reason the entry is erased before the handler runs: a
    // nested delivery would otherwise see it again. A true result means that a handler ran, which
    // is what interrupts a sleep.
    for (std::size_t i = 0; i < signals_at.size();) {
        if (signals_at[i].first > now_ns) {
            i++;
            continue;
        }
        const int sig = signals_at[i].second;
        signals_at.erase(signals_at.begin() + static_cast<std::ptrdiff_t>(i));
        events.push_back("signal delivered " + std::to_string(sig));
        if (on_signal)
            on_signal(sig);
        // Looked up after on_signal, so a disposition changed by that hook already applies to this
        // signal.
        auto h = handlers_.find(sig);
        sighandler_t handler = h == handlers_.end() ? SIG_DFL : h->second;
        if (handler == SIG_IGN)
            continue;
        if (handler == SIG_DFL) {
            // SIGCHLD and the like are ignored by default; the others end the process.
            if (sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH)
                continue;
            throw Ended{Ended::Signal, sig};
        }
        handler(sig);
        any = true;
    }
    return any;
}

sighandler_t SimMachine::signal(int sig, sighandler_t handler) {
    events.push_back("signal " + std::to_string(sig) +
                     (handler == SIG_IGN ? " ign" : handler == SIG_DFL ? " dfl" : " other"));
    // A signal that was never set reports SIG_DFL as its old handler. The new one stays in place
    // after a delivery and is not reset to the default.
    auto it = handlers_.find(sig);
    sighandler_t old = it == handlers_.end() ? SIG_DFL : it->second;
    handlers_[sig] = handler;
    return old;
}

int SimMachine::kill(pid_t pid, int sig) {
    events.push_back("kill " + std::to_string(pid) + " " + std::to_string(sig));
    kills.emplace_back(pid, sig);
    // Process groups and "everyone" (0 and negative numbers) are refused. No signal leaves the
    // simulation: the rest of the method changes only its own tables.
    if (pid <= 0 || sig < 0 || sig >= NSIG) {
        errno = pid <= 0 ? EPERM : EINVAL;
        return -1;
    }
    if (refuses_signals.count(pid)) {
        errno = EPERM;
        return -1;
    }
    // A process a test keeps alive (a verifier that the status command asks after).
    if (pid > 0 && std::find(live_pids.begin(), live_pids.end(), pid) != live_pids.end())
        return 0;
    // A child with a plan (a mail transport) ends when killed and is then reaped.
    if (Child* c = child(pid); c != nullptr && c->through_pipe) {
        if (c->reaped) {
            errno = ESRCH;
            return -1;
        }
        // Signal 0 merely asks whether the process exists. Any other signal ends a child that has
        // not ended yet, and the first one is kept as the cause that waitpid reports.
        if (sig != 0 && !ended(*c)) {
            c->killed_by = sig;
            c->ends_ns = now_ns;
        }
        return 0;
    }
    // One of this program's own processes: after its end it stays a zombie
    // (signals reach it, and do nothing) until its parent reaps it.
    if (Child* c = child(pid); c != nullptr && !c->reaped) {
        // Only SIGKILL, or SIGTERM where it is not ignored, ends such a process. Its entry leaves
        // processes at once, so /proc no longer lists it, while its Child record still answers
        // signals until it is reaped.
        if (!ended(*c) && (sig == SIGKILL || (sig == SIGTERM && !term_ignored.count(pid)))) {
            c->killed_by = sig;
            c->ends_ns = now_ns;
            processes.erase(pid);
        }
        return 0;
    }
    auto it = processes.find(pid);
    if (it == processes.end()) {
        errno = ESRCH;
        return -1;
    }
    // These are processes that are not children waiting to be reaped, so nothing remains after the
    // end, and the next signal finds ESRCH.
    if (sig == SIGKILL || (sig == SIGTERM && !term_ignored.count(pid)))
        processes.erase(it);
    return 0;
}

int SimMachine::list_dir(const char* path, std::vector<std::string>& names) {
    // Names are appended, so the caller's list should be empty at the start. Directories set by
    // the test come first, which lets it replace even /proc.
    if (auto d = dirs.find(path); d != dirs.end()) {
        for (const char* n : {".", ".."})
            names.emplace_back(n);
        names.insert(names.end(), d->second.begin(), d->second.end());
        return 0;
    }
    if (std::strcmp(path, "/proc") != 0) {
        errno = ENOENT;
        return -1;
    }
    for (const char* n : {".", "..", "self", "devices"})
        names.emplace_back(n);
    for (const auto& [pid, argv] : processes)
        names.push_back(std::to_string(pid));
    return 0;
}

int SimMachine::ioprio_set_idle() {
    events.push_back("ioprio idle");
    return 0;
}

// The memory is the process's own: the kernel's side is the real call.
int SimMachine::madvise_dontneed(void* addr, std::size_t length) {
    released_bytes += length;
    return ::madvise(addr, length, MADV_DONTNEED);
}

const char* SimMachine::getenv(const char* name) {
    // Only the test's own map is asked; the host's environment does not show through. The pointer
    // stays valid until that entry is changed or removed.
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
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


bool SimMachine::journal_present() { return journal_socket; }

namespace {
// A name journald accepts from a client: upper case, digits and '_', not
// starting with a digit or (reserved for its own fields) '_', at most 64 long.
bool journal_field_valid(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}
}  // namespace

// sd_journal_sendv refuses an item without a name before its first '=' or
// with a newline in its name; a value is any bytes (newlines are sent in the
// binary-safe form). journald drops fields with names it does not accept and
// adds SYSLOG_IDENTIFIER when the entry has none.
int SimMachine::journal_sendv(const iovec* items, int count) {
    // Errors come back as negative numbers, the way of the journal library, and errno is left
    // alone.
    if (journal_errno != 0)
        return -journal_errno;
    if (count <= 0)
        return -EINVAL;
    JournalEntry entry;
    bool has_identifier = false;
    for (int i = 0; i < count; ++i) {
        const std::string item(static_cast<const char*>(items[i].iov_base), items[i].iov_len);
        const std::size_t eq = item.find('=');
        // Without a newline find gives npos, which is larger than any position, so the last test
        // fails only for a newline ahead of the "=". "A=" passes with an empty value. One bad item
        // refuses the whole entry, since nothing is stored until all have been read.
        if (item.size() <= 1 || eq == std::string::npos || eq == 0 || item.find('\n') < eq)
            return -EINVAL;
        std::string name = item.substr(0, eq);
        has_identifier = has_identifier || name == "SYSLOG_IDENTIFIER";
        if (journal_field_valid(name))
            entry.emplace_back(std::move(name), item.substr(eq + 1));
    }
    if (!has_identifier)
        entry.emplace_back("SYSLOG_IDENTIFIER", program_invocation_short_name);
    std::string message;
    for (const auto& [name, value] : entry)
        if (name == "MESSAGE")
            message = value;
    events.push_back("journal " + message);
    journal.push_back(std::move(entry));
    return 0;
}

void SimMachine::exit(int status) {
    events.push_back("exit " + std::to_string(status));
    // The exception unwinds the program's stack, so destructors of its local objects run, which a
    // real exit would not do, and functions registered with atexit are not called. exit_now and
    // abort leave the same way and differ in the kind of end they report.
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
    if (it->second.node) {
        // A disk read is not interrupted: a signal sent meanwhile is handled after it.
        ssize_t n = it->second.node->pread(buf, count, offset, it->second.flags);
        // A handler run by the delivery may change errno, so the error of the read is put back for
        // the caller.
        int e = errno;
        deliver_due_signals();
        errno = e;
        return n;
    }
    reads.emplace_back(offset, count);
    return ::pread(it->second.real_fd, buf, count, offset);
}

ssize_t SimMachine::write(int fd, const void* buf, size_t count) {
    auto it = fds_.find(fd);
    // Pipes have no host descriptor, so they must be handled before real_fd would turn them away.
    if (it != fds_.end() && it->second.pipe)
        return write_pipe(it->second, buf, count);
    int real = real_fd(fd);
    if (real < 0)
        return -1;
    kill_point("write");
    // Forces short writes, so that a caller has to loop until all its data is out.
    if (write_chunk > 0 && count > write_chunk)
        count = write_chunk;
    struct stat st {};
    off_t at = ::lseek(real, 0, SEEK_CUR);
    // For a file of 100 bytes with the offset at 90 and 20 bytes of space, room is 30: a write of
    // 50 is cut to 30, reaches 120 and uses up the 20. Overwriting inside the file still works
    // with no space left. A negative file_space means no limit, and a descriptor that cannot seek
    // is not limited.
    if (file_space >= 0 && at >= 0 && ::fstat(real, &st) == 0) {
        // Only what reaches past the end takes space.
        off_t room = st.st_size + static_cast<off_t>(file_space) - at;
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if (static_cast<off_t>(count) > room)
            count = static_cast<std::size_t>(room);
    }
    ssize_t n = ::write(real, buf, count);
    if (n > 0 && file_space >= 0 && at + n > st.st_size)
        file_space -= at + n - st.st_size;
    file_changed("write", fd);
    return n;
}

int SimMachine::ftruncate(int fd, off_t length) {
    int real = real_fd(fd);
    if (real < 0)
        return -1;
    struct stat st {};
    ::fstat(real, &st);
    int r = ::ftruncate(real, length);
    // Cutting a file of 100 bytes to 40 gives 60 back to the simulated disk.
    if (r == 0 && file_space >= 0)
        file_space += st.st_size - length;
    file_changed("ftruncate", fd);
    return r;
}

int SimMachine::fsync(int fd) {
    int real = real_fd(fd);
    if (real < 0)
        return -1;
    kill_point("fsync");
    int r = ::fsync(real);
    file_changed("fsync", fd);
    return r;
}

void SimMachine::file_changed(const char* call, int fd) {
    // Runs after the host's call, so the hook sees the file as that call left it, and it runs for
    // failed calls as well. at would throw for an unknown number; the callers have passed real_fd
    // first, which rules that out.
    if (on_file_call)
        on_file_call(call, fds_.at(fd).path);
}


int SimMachine::mkdir(const char* path, mode_t mode) {
    if (std::string(path).rfind("/dev", 0) == 0) {
        errno = EACCES;
        return -1;
    }
    return ::mkdir(path, mode);
}

int SimMachine::clock_gettime(clockid_t clock, timespec* ts) {
    // Only CLOCK_REALTIME gets the offset. Changing it makes the wall clock jump while the other
    // clocks and the sleeps, which use now_ns, are unaffected.
    const std::int64_t t = clock == CLOCK_REALTIME ? now_ns + realtime_offset_ns : now_ns;
    ts->tv_sec = static_cast<time_t>(t / 1'000'000'000);
    ts->tv_nsec = static_cast<long>(t % 1'000'000'000);
    return 0;
}

int SimMachine::clock_nanosleep(clockid_t, int flags, const timespec* request, timespec*) {
    kill_point("clock_nanosleep");
    std::int64_t ns = static_cast<std::int64_t>(request->tv_sec) * 1'000'000'000 + request->tv_nsec;
    std::int64_t wake = (flags & TIMER_ABSTIME) ? ns : now_ns + ns;
    // Noted before time passes, so a run that ends during the nap still shows its planned end; an
    // interrupted nap is corrected below. A wake time already past counts as a nap of no length.
    // The interruption is returned as EINTR, not set in errno, and the time left is not reported.
    naps.emplace_back(now_ns, wake > now_ns ? wake : now_ns);
    if (pass_time_to(wake)) {
        naps.back().second = now_ns;
        return EINTR;
    }
    if (on_sleep)
        on_sleep();
    return 0;
}

int SimMachine::open_pipe_ends() const {
    int n = 0;
    for (const auto& [fd, o] : fds_)
        if (o.pipe)
            n++;
    return n;
}

int SimMachine::pipe2(int fds[2], int flags) {
    auto p = std::make_shared<Pipe>();
    p->cloexec = (flags & O_CLOEXEC) != 0;
    p->read_fds = 1;
    p->write_fds = 1;
    const long nonblock = flags & O_NONBLOCK;
    // The read end is taken first and so gets the lower number when standard numbers are free.
    // Both entries share one Pipe, whose counts tell close and write_pipe when a side is gone.
    fds[0] = new_fd(0);
    fds_[fds[0]] = Open{"pipe", nullptr, -1, O_RDONLY | nonblock, std::make_shared<bool>(false), p, false};
    fds[1] = new_fd(0);
    fds_[fds[1]] = Open{"pipe", nullptr, -1, O_WRONLY | nonblock, std::make_shared<bool>(false), p, true};
    events.push_back("pipe");
    return 0;
}

ssize_t SimMachine::write_pipe(Open& o, const void* buf, size_t count) {
    if (!o.write_end) {
        errno = EBADF;
        return -1;
    }
    Pipe& p = *o.pipe;
    Child* c = p.reader != 0 ? child(p.reader) : nullptr;
    const bool child_alive = c != nullptr && !ended(*c);
    // A child that reads takes everything at once, so its pipe never fills; input keeps the text
    // for the test.
    if (child_alive && c->plan.reads_input) {
        c->input.append(static_cast<const char*>(buf), count);
        return static_cast<ssize_t>(count);
    }
    // With no living reader and no read end open, the write breaks the pipe: the run ends by
    // SIGPIPE unless that signal is ignored, in which case the caller gets EPIPE.
    if (!child_alive && p.read_fds == 0) {
        auto d = handlers_.find(SIGPIPE);
        if (d == handlers_.end() || d->second != SIG_IGN) {
            events.push_back("killed by signal " + std::to_string(SIGPIPE));
            throw Ended{Ended::Signal, SIGPIPE};
        }
        errno = EPIPE;
        return -1;
    }
    // Nobody reads: the pipe fills, then a write waits for room.
    if (p.held.size() >= pipe_capacity) {
        if (o.flags & O_NONBLOCK) {
            errno = EAGAIN;
            return -1;
        }
        // Room never comes; the reader's end (if any) breaks the pipe.
        if (!child_alive || c->ends_ns < 0 || p.read_fds > 0)
            throw Ended{Ended::SleepLimit, 0};
        // The child will end without reading, so the clock moves to its end and the write is tried
        // again; it then finds the pipe broken. If a handled signal cuts the wait short, the retry
        // simply waits for the rest.
        pass_time_to(c->ends_ns);
        return write_pipe(o, buf, count);
    }
    // With a capacity of 100 and 90 bytes held, a write of 30 takes 10 and reports that.
    const std::size_t n = std::min(count, pipe_capacity - p.held.size());
    p.held.append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
}

void SimMachine::end_child(pid_t child_pid, int status, int by_signal) {
    Child* c = child(child_pid);
    // Ending an unknown child, or one that has ended already, is a mistake in the test and stops
    // it at once.
    if (c == nullptr || ended(*c))
        std::abort();
    c->plan.status = status;
    c->killed_by = by_signal;
    c->ends_ns = now_ns;
    processes.erase(child_pid);
    // The kernel tells the parent.
    signals_at.emplace_back(now_ns, SIGCHLD);
}

pid_t SimMachine::waitpid(pid_t pid, int* status, int options) {
    kill_point("waitpid");
    Child* c = nullptr;
    if (pid == -1) {
        // Any child: one that has ended, else the first to end.
        bool any = false;
        for (Child& k : children) {
            if (k.reaped)
                continue;
            any = true;
            if (ended(k)) {
                c = &k;
                break;
            }
            // Among children still running, the one with the earliest known end is chosen. Those
            // without an end are passed over, so c stays null if there are no others, and a
            // blocking wait then ends the run instead of hanging.
            if (k.ends_ns >= 0 && (c == nullptr || c->ends_ns < 0 || k.ends_ns < c->ends_ns))
                c = &k;
        }
        if (!any) {
            errno = ECHILD;
            return -1;
        }
        if (c == nullptr) {
            if (options & WNOHANG)
                return 0;
            throw Ended{Ended::SleepLimit, 0};
        }
        pid = c->pid;
    } else {
        c = child(pid);
    }
    if (c == nullptr || c->reaped) {
        errno = ECHILD;
        return -1;
    }
    if (!ended(*c)) {
        if (options & WNOHANG)
            return 0;
        if (c->ends_ns < 0)
            throw Ended{Ended::SleepLimit, 0};
        pass_time_to(c->ends_ns);
    }
    // The record is kept and only marked, so a second wait gives ECHILD, and a signal to a reaped
    // transport gives ESRCH.
    c->reaped = true;
    // Children of a process that ignores SIGCHLD leave no status behind.
    auto d = handlers_.find(SIGCHLD);
    if (d != handlers_.end() && d->second == SIG_IGN) {
        errno = ECHILD;
        return -1;
    }
    // The usual wait status layout: an exit status of 2 becomes 512, read back by WEXITSTATUS, and
    // a death by signal 9 is plain 9, read back by WTERMSIG.
    if (status != nullptr)
        *status = c->killed_by != 0 ? c->killed_by : (c->plan.status & 0xff) << 8;
    return pid;
}

int SimMachine::set_child_subreaper() {
    events.push_back("subreaper");
    subreaper = true;
    return 0;
}

int SimMachine::access(const char* path, int) {
    // Only the programs that the test lists exist, whatever the host has installed; the mode asked
    // for is not looked at.
    if (std::find(programs.begin(), programs.end(), path) != programs.end())
        return 0;
    errno = ENOENT;
    return -1;
}

int SimMachine::gethostname(char* name, size_t len) {
    // The closing NUL needs room too, so a name of 4 characters takes a buffer of 5. A shorter
    // buffer is left untouched.
    if (hostname.size() + 1 > len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, hostname.c_str(), hostname.size() + 1);
    return 0;
}

int SimMachine::ioprio_set_none() {
    events.push_back("ioprio none");
    return 0;
}

int SimMachine::close_range(unsigned first, unsigned last, int) {
    events.push_back("close_range " + std::to_string(first) + (last == ~0U ? "" : " " + std::to_string(last)));
    for (auto it = fds_.begin(); it != fds_.end();) {
        const auto fd = static_cast<unsigned>(it->first);
        if (fd >= first && fd <= last) {
            if (it->second.real_fd >= 0)
                ::close(it->second.real_fd);
            // erase gives the entry after the removed one; advancing the old iterator would be
            // undefined.
            it = fds_.erase(it);
        } else {
            ++it;
        }
    }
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


int SimMachine::fstat(int fd, struct stat* st) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    // Answers from the node, so that the program takes the path for a device of that type and
    // number although no such file exists on the host.
    if (it->second.node) {
        *st = {};
        st->st_mode = it->second.node->file_type() | 0660;
        st->st_rdev = it->second.node->rdev();
        st->st_blksize = 4096;
        return 0;
    }
    if (it->second.real_fd < 0) {  // a file under the simulated /run
        *st = {};
        st->st_mode = S_IFREG | 0644;
        return 0;
    }
    return ::fstat(it->second.real_fd, st);
}

pid_t SimMachine::getpid() { return pid; }

uid_t SimMachine::geteuid() { return euid; }

std::string SimMachine::path_at(int dirfd, const char* path) const {
    // Puts the name together as text for the logs and the mount point lookup, without resolving
    // anything. An unknown directory descriptor gives "?" in place of its path, so logging works
    // even for calls that then fail.
    if (dirfd == AT_FDCWD || path[0] == '/')
        return path;
    auto it = fds_.find(dirfd);
    return (it == fds_.end() ? std::string("?") : it->second.path) + "/" + path;
}

// Relative to a real directory opened before; otherwise as open and open_mode.
int SimMachine::openat(int dirfd, const char* path, int flags, mode_t mode) {
    if (dirfd == AT_FDCWD || path[0] == '/')
        return (flags & O_CREAT) ? open_mode(path, flags, mode) : open(path, flags);
    int real = real_fd(dirfd);
    if (real < 0)
        return -1;
    // The joined path is stored in the entry, so locks, hooks and logs see a full name, while the
    // host is given the directory descriptor and the short name.
    std::string p = path_at(dirfd, path);
    opens.emplace_back(p, flags);
    int r = ::openat(real, path, flags, mode);
    if (r < 0)
        return -1;
    int fd = next_fd_++;
    fds_[fd] = Open{p, nullptr, r, flags};
    return fd;
}

int SimMachine::renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
    kill_point("renameat2");
    const std::string from = path_at(olddirfd, oldpath), to = path_at(newdirfd, newpath);
    if (flags & RENAME_EXCHANGE) {
        exchanges.emplace_back(from, to);
        if (exchange_errno != 0) {
            errno = exchange_errno;
            return -1;
        }
    } else {
        renames.emplace_back(from, to);
        // Looked up by the joined path, so a mount point is recognised even if the caller names it
        // relative to a directory. Exchanges fail through exchange_errno instead.
        auto it = mount_points.find(to);
        if (it != mount_points.end()) {
            errno = it->second;
            return -1;
        }
    }
    // AT_FDCWD is no entry in the table and real_fd would refuse it. It is negative but not -1, so
    // the test below catches only failed lookups.
    int a = olddirfd == AT_FDCWD ? AT_FDCWD : real_fd(olddirfd);
    int b = newdirfd == AT_FDCWD ? AT_FDCWD : real_fd(newdirfd);
    if (a == -1 || b == -1)
        return -1;
    return ::renameat2(a, oldpath, b, newpath, flags);
}

// Real files, relative to a real directory opened before; the machine's /dev
// is never reached.
int SimMachine::fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    if (dirfd == AT_FDCWD || path[0] == '/') {
        if (std::string(path).rfind("/dev/", 0) == 0 || nodes_.count(path)) {
            errno = EACCES;
            return -1;
        }
        return ::fstatat(AT_FDCWD, path, st, flags);
    }
    int real = real_fd(dirfd);
    return real < 0 ? -1 : ::fstatat(real, path, st, flags);
}

int SimMachine::unlinkat(int dirfd, const char* path, int flags) {
    if (dirfd == AT_FDCWD || path[0] == '/') {
        if (flags != 0) {
            errno = EINVAL;
            return -1;
        }
        // unlink does its own logging and refusals, so the path is logged here only in the
        // relative case. It removes files only, which is why flags such as AT_REMOVEDIR are
        // refused above.
        return unlink(path);
    }
    unlinks.push_back(path_at(dirfd, path));
    int real = real_fd(dirfd);
    return real < 0 ? -1 : ::unlinkat(real, path, flags);
}

}  // namespace sim
