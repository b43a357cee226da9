#include "status/status.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "util/fd.h"
#include "util/machine.h"
#include "util/proc_stat.h"
#include "util/settings.h"
#include "util/util.h"

namespace {


constexpr char kUsage[] =
    "usage: skavreld-status [-p prefix]\n"
    "\tshows every disk skavreld found and where its verify pass stands;\n"
    "\tprefix is the daemon's, default /usr/local\n";

// Device texts on a terminal: nothing but printable ASCII.
std::string shown(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return out;
}

std::string time_text(std::uint64_t t) {
    time_t tt = static_cast<time_t>(t);
    tm local{};
    char buf[64];
    if (localtime_r(&tt, &local) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local) == 0)
        return std::to_string(t);
    return buf;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

std::string blocks(std::uint64_t n) { return num(n) + (n == 1 ? " unreadable block" : " unreadable blocks"); }

// Reads at most max bytes of path; 0 or an errno (a longer file is EFBIG).
int read_file(const std::string& path, std::size_t max, std::string& text) {
    sk::Machine& m = sk::machine();
    sk::Fd fd(m.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno;
    text.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = m.read(fd.get(), buf, sizeof buf);
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max)
            return EFBIG;
    }
}

bool pid_alive(std::int64_t pid) {
    return pid > 0 && (sk::machine().kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool is_state_name(std::string_view name) {
    return name.size() == 21 && name.substr(0, 5) == "disk-" &&
           name.find_first_not_of("0123456789abcdef", 5) == std::string_view::npos;
}

struct Report {
    std::string dir;
    std::uint64_t now;
    std::string& out;
    std::string& err;
    int status = 0;

    void failed(const std::string& what) {
        err += "skavreld-status: " + what + "\n";
        status = 1;
    }

    // One disk's pass from its state file; false when it could not be read.
    bool pass(const std::string& name, const InventoryDisk* known) {
        std::string text;
        DiskIdentity id;
        VerifyProgress p;
        const std::string path = dir + "/" + name;
        int e = read_file(path, kStateMax, text);
        if (e == ENOENT) {
            out += "  no state saved yet: its verifier has not finished a slice\n";
            return true;
        }
        if (e == 0 && !parse_state_any(text, id, p))
            e = -1;
        if (e != 0) {
            const std::string why = e < 0 ? "not a verify state file" : std::strerror(e);
            out += "  can't read its state " + path + ": " + why + "\n";
            failed("can't read " + path + ": " + why);
            return false;
        }
        if (known == nullptr)
            out += shown(p.device.empty() ? "(device unknown)" : p.device) + ": " + shown(id.model) + ", serial " +
                   shown(id.serial) + ", " + size_text(id.capacity) + "\n";
        const bool alive = pid_alive(p.pid);
        const std::uint64_t started = alive ? process_start_time(static_cast<pid_t>(p.pid)) : 0;
        out += pass_text(id, p, verifier_run(p, now, alive, started));
        return true;
    }
};

}  // namespace

VerifierRun verifier_run(const VerifyProgress& p, std::uint64_t now, bool alive, std::uint64_t pid_started) {
    if (p.pid <= 0)
        return VerifierRun::Unknown;
    if (!alive)
        return VerifierRun::Ended;
    // A state of an older version knew no start time: the pid alone, then.
    if (p.started != 0 && pid_started != 0 && pid_started != p.started)
        return VerifierRun::Replaced;
    const bool fresh = p.updated <= now ? now - p.updated <= kStatusFreshSeconds : true;
    return fresh ? VerifierRun::Running : VerifierRun::Stalled;
}

std::string pass_text(const DiskIdentity& id, const VerifyProgress& p, VerifierRun run) {
    std::string s = "  verifier: ";
    const std::string last = p.updated ? time_text(p.updated) : "unknown";
    switch (run) {
    case VerifierRun::Running:
        s += "running (pid " + std::to_string(p.pid) + "), last update " + last + "\n";
        break;
    case VerifierRun::Stalled:
        s += "stalled: pid " + std::to_string(p.pid) + " is alive but wrote nothing since " + last + "\n";
        break;
    case VerifierRun::Ended:
        s += "not running (pid " + std::to_string(p.pid) + " has ended), last update " + last + "\n";
        break;
    case VerifierRun::Unknown:
        s += "not known (a state file of an older version)\n";
        break;
    case VerifierRun::Replaced:
        s += "not running (pid " + std::to_string(p.pid) + " is another process now), last update " + last + "\n";
        break;
    }

    char pct[32];
    const double done = id.capacity ? 100.0 * static_cast<double>(p.offset) / static_cast<double>(id.capacity) : 0;
    std::snprintf(pct, sizeof pct, "%.1f%%", done);
    s += "  this pass: ";
    // Between two passes: the last one completed, the next not begun.
    if (p.pass_started == 0 && p.offset == 0 && p.last_completed != 0)
        s += "not started yet";
    else
        s += pct;
    if (p.pass_started != 0) {
        s += ", started " + time_text(p.pass_started);
        // At the rate so far: pauses and restarts included.
        if (p.offset != 0 && p.updated > p.pass_started) {
            const long double per_byte = static_cast<long double>(p.updated - p.pass_started) / p.offset;
            const auto end = p.pass_started + static_cast<std::uint64_t>(per_byte * id.capacity);
            s += ", expected end " + time_text(end);
        } else {
            s += ", expected end not known yet";
        }
    }
    s += "\n  unreadable blocks: " + num(p.bad_blocks) + " this pass";
    if (p.skipped_blocks != 0)
        s += " (" + num(p.skipped_blocks) + " more passed over unread)";
    s += "\n  last completed pass: ";
    if (p.last_completed == 0)
        s += "none yet\n";
    else
        s += time_text(p.last_completed) + ", " + blocks(p.last_bad_blocks) + " (" + num(p.passes) +
             (p.passes == 1 ? " pass" : " passes") + " completed)\n";
    if (p.pending & kPendingWarnings) {
        std::string kinds;
        auto kind = [&](std::uint32_t bit, const char* name) {
            if (p.pending & bit)
                kinds += (kinds.empty() ? "" : ", ") + std::string(name);
        };
        kind(kPendingUnreadable, "unreadable blocks");
        kind(kPendingPassCompleted, "pass completed");
        kind(kPendingGone, "gone away");
        s += "  warning not mailed yet: " + kinds + "; " + num(p.mail_tries) +
             (p.mail_tries == 1 ? " failed attempt" : " failed attempts") + ", next " +
             (p.next_mail != 0 ? time_text(p.next_mail) : "when the verifier runs") + "\n";
    }
    return s;
}

int status_report(const std::string& prefix_dir, std::uint64_t now, std::string& out, std::string& err) {
    Report r{prefix_dir + kStateDir, now, out, err};
    const std::string inventory_path = r.dir + "/" + kInventoryName;
    std::string text;
    int e = read_file(inventory_path, kInventoryMax, text);
    std::uint64_t written = 0;
    std::vector<InventoryDisk> disks;
    if (e == 0 && !parse_inventory(text, written, disks)) {
        r.failed(inventory_path + " is not an inventory written by skavreld");
        return r.status;
    }
    if (e == 0) {
        out += "disks found by skavreld at " + time_text(written) + ":\n";
        if (disks.empty())
            out += "none\n";
        for (const InventoryDisk& d : disks) {
            out += "\n" + shown(d.device.empty() ? d.smart_dev : d.device) + ": " + shown(d.model) + ", serial " +
                   shown(d.serial) + ", " + size_text(d.capacity) + "\n";
            if (!d.do_verify)
                out += "  not verified\n";
            else if (d.state.empty())
                out += "  verified, but keeps no state: no serial number to tell the disk by\n";
            else
                r.pass(d.state, &d);
        }
        return r.status;
    }
    if (e != ENOENT && e != ENOTDIR) {
        r.failed("can't read " + inventory_path + ": " + std::strerror(e));
        return r.status;
    }

    // No inventory (a daemon of an older version, or none started yet): the
    // state files alone.
    std::vector<std::string> names;
    if (DIR* d = sk::machine().opendir(r.dir.c_str())) {
        while (dirent* ent = sk::machine().readdir(d))
            if (is_state_name(ent->d_name))
                names.emplace_back(ent->d_name);
        sk::machine().closedir(d);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        r.failed("can't read " + r.dir + ": " + std::strerror(errno));
        return r.status;
    }
    if (names.empty()) {
        out += "no disk has been verified yet (nothing in " + r.dir + ")\n";
        return r.status;
    }
    std::sort(names.begin(), names.end());
    out += "no inventory in " + r.dir + "; the verifiers' state files:\n";
    for (const std::string& name : names) {
        out += "\n";
        r.pass(name, nullptr);
    }
    return r.status;
}

int status_main(int argc, char** argv) {
    std::string prefix_dir = kDefaultPrefix;
    int c;
    while ((c = getopt(argc, argv, "hp:")) != -1) {
        switch (c) {
        case 'p':
            prefix_dir = optarg;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (optind != argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_REALTIME, &ts);
    std::string out, err;
    int status = status_report(prefix_dir, static_cast<std::uint64_t>(ts.tv_sec), out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}
