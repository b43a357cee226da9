#include "util/safefile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <vector>

#include "util/fd.h"
#include "util/log.h"
#include "util/machine.h"

namespace sk {
namespace {

constexpr char kModule[] = "safefile";

struct Ident {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Ident&) const = default;
};

Ident ident_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The files this process made under one name: the one it last put in
// place, and the one an exchange then left under NAME.tmp, when that was
// made here too. Forked verifiers inherit their parent's: still files that
// this process's family made.
struct Made {
    Ident live{};
    Ident spare{};
    bool refusal_said = false;
};
std::map<std::string, Made> made;  // by the directory's device and inode, and the name

std::string key_of(int dir_fd, const std::string& name) {
    struct stat st {};
    machine().fstat(dir_fd, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
}

// A file this process may write into or trade names with.
bool own_plain(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == machine().geteuid();
}

const char* what_is(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_nlink != 1)
        return "a file with more than one link";
    return "a file of another user";
}

int write_all(int fd, const std::string& text) {
    Machine& m = machine();
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = m.write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The spare, opened only while the name still holds it: what a name
// holds is looked at before it is opened (a device node is never opened)
// and the file opened is looked at again.
int open_spare(int dir_fd, const std::string& tmp, Ident spare) {
    Machine& m = machine();
    struct stat st;
    if (spare == Ident{} || m.fstatat(dir_fd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !own_plain(st) ||
        !(ident_of(st) == spare))
        return -1;
    int fd = m.openat(dir_fd, tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (m.fstat(fd, &st) != 0 || !own_plain(st) || !(ident_of(st) == spare)) {
        m.close(fd);
        return -1;
    }
    return fd;
}

// A new file under tmp. Whatever a crash or anyone left there is removed,
// never written through, and the create tried once more.
int create_new(int dir_fd, const std::string& tmp, mode_t mode) {
    Machine& m = machine();
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = m.openat(dir_fd, tmp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST && m.unlinkat(dir_fd, tmp.c_str(), 0) == 0)
        fd = m.openat(dir_fd, tmp.c_str(), flags, mode);
    return fd;
}

}  // namespace

int safe_open_dir(const char* path) {
    return machine().open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int safe_write(const SafeWrite& w, const std::string& text) {
    Machine& m = machine();
    const std::string tmp = w.name + ".tmp";
    Made& mine = made[key_of(w.dir_fd, w.name)];
    Ident wrote = mine.spare;
    int fd = w.exchange ? open_spare(w.dir_fd, tmp, mine.spare) : -1;
    const bool reused = fd >= 0;
    mine.spare = {};
    if (!reused && (fd = create_new(w.dir_fd, tmp, w.mode)) < 0)
        return errno;
    int e = 0;
    {
        Fd file(fd);
        struct stat st;
        if (!reused) {
            // Readable by node_exporter, which runs as its own user, whatever the umask.
            if (m.fchmod(fd, w.mode) != 0 || m.fstat(fd, &st) != 0)
                e = errno;
            else
                wrote = ident_of(st);
        }
        if (e == 0)
            e = write_all(fd, text);
        // The spare is written from its start and cut to length, never
        // emptied first: its blocks are allocated already.
        if (e == 0 && reused && m.ftruncate(fd, static_cast<off_t>(text.size())) != 0)
            e = errno;
        // Before the name moves: a name committed by the file system's
        // journal ahead of the data would point at an empty or torn file.
        if (e == 0 && w.durable && m.fsync(fd) != 0)
            e = errno;
    }
    struct stat at;
    bool present = false;
    if (e == 0) {
        if (m.fstatat(w.dir_fd, w.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0)
            present = true;
        else if (errno != ENOENT)
            e = errno;
    }
    if (e == 0 && present && S_ISDIR(at.st_mode)) {
        e = EISDIR;  // as a rename onto it would say
    } else if (e == 0 && present && !own_plain(at)) {
        if (!mine.refusal_said)
            LOGMSG("safe_write", LOG_ERROR_LEVEL, "refusing to replace %s%s%s: %s is there", w.where.c_str(),
                   w.where.empty() ? "" : "/", w.name.c_str(), what_is(at));
        mine.refusal_said = true;
        e = EPERM;
    }
    if (e == 0) {
        if (present && w.exchange &&
            m.renameat2(w.dir_fd, tmp.c_str(), w.dir_fd, w.name.c_str(), RENAME_EXCHANGE) == 0) {
            // What went under NAME.tmp is the spare only if it was made here.
            if (ident_of(at) == mine.live)
                mine.spare = mine.live;
        } else if (m.renameat2(w.dir_fd, tmp.c_str(), w.dir_fd, w.name.c_str(), 0) != 0) {
            e = errno;
        }
    }
    if (e != 0) {
        m.unlinkat(w.dir_fd, tmp.c_str(), 0);
        return e;
    }
    mine.live = wrote;
    mine.refusal_said = false;
    // The name's move made lasting: the file that was at it is rewritten
    // next time, and must not be what the name points at after a cut.
    if (w.durable && m.fsync(w.dir_fd) != 0)
        return errno;
    return 0;
}

int safe_read(int dir_fd, const std::string& name, std::size_t max, std::string& text) {
    Machine& m = machine();
    Fd fd(m.openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd)
        return errno;
    struct stat st;
    if (m.fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    text.clear();
    std::vector<char> buf(std::min<std::size_t>(max + 1, 65536));
    while (text.size() <= max) {
        ssize_t n = m.read(fd.get(), buf.data(), std::min(buf.size(), max + 1 - text.size()));
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    return 0;
}

void safe_forget() { made.clear(); }

}  // namespace sk
