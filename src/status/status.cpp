/*
 * Shows where each disk's verify pass stands, as text or as one JSON object, from an inventory and
 * the state files in the state directory. status_main parses the options, reads the clock once and
 * calls status_report or status_json, which fill one string for stdout and one for stderr and
 * return the exit status. Both go by the inventory and fall back to the state files' names when
 * there is none. A Report carries directory, time and strings from disk to disk; a disk whose
 * state can't be read turns its status to 1 without stopping the rest.
 */
#include "status/status.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>
#include <vector>

#include "report/mail.h"
#include "report/metrics.h"
#include "util/fd.h"
#include "util/machine.h"
#include "util/safefile.h"
#include "util/proc_stat.h"
#include "util/settings.h"
#include "util/util.h"

namespace {


// The prefix is put into the text at run time because it comes from the caller of status_main, not
// from this file.
std::string usage_text(const char* default_prefix) {
    return std::string("usage: skavreld-status [-p prefix] [--json] [DEVICE]\n"
                       "\tshows every disk skavreld found (or DEVICE alone) and where its verify\n"
                       "\tpass stands, as text or as one JSON object;\n"
                       "\tprefix is the daemon's, default ") +
           default_prefix + " (the installed service's)\n";
}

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
    // Falls back to the plain number of seconds when the time can't be converted or the text
    // doesn't fit buf, so the caller gets something printable either way.
    if (localtime_r(&tt, &local) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local) == 0)
        return std::to_string(t);
    return buf;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// Only 1 takes the singular: 0 gives "0 unreadable blocks".
std::string blocks(std::uint64_t n) { return num(n) + (n == 1 ? " unreadable block" : " unreadable blocks"); }

// Reads name in the state directory, at most max bytes of it, neither
// following a link nor waiting on a FIFO: 0 or an errno (a longer file is
// EFBIG, one that is not a regular file EINVAL).
int read_file(int dir_fd, const std::string& name, std::size_t max, std::string& text) {
    // A directory that could not be opened reads like a missing file, so load answers NotYet for
    // it and not Unreadable.
    if (dir_fd < 0)
        return ENOENT;
    int e = sk::safe_read(dir_fd, name, max, text);
    // A text longer than max can only come from a file over the limit, so it is refused whole;
    // parsing the part that was read would judge a cut-off file.
    return e == 0 && text.size() > max ? EFBIG : e;
}

// EINVAL is how a file that is not regular is reported here, and strerror's "Invalid argument"
// would tell the user nothing about that.
std::string why_not(int e) { return e == EINVAL ? "not a regular file" : std::strerror(e); }

bool pid_alive(std::int64_t pid) {
    // Signal 0 delivers nothing and only tests that the process exists. EPERM means it exists but
    // belongs to another user, which is usual when the status is asked without root. The pid > 0
    // test matters because kill takes 0 and negative numbers as process groups.
    return pid > 0 && (sk::machine().kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool is_state_name(std::string_view name) {
    // 21 is the 5 characters of "disk-" plus 16 lower-case hex digits. The exact length also
    // leaves out a leftover "disk-....tmp" beside a state file, and the prefix leaves out the
    // inventory.
    return name.size() == 21 && name.substr(0, 5) == "disk-" &&
           name.find_first_not_of("0123456789abcdef", 5) == std::string_view::npos;
}

// The device a disk is shown by, as in the metrics' label: a unit behind a
// controller has no block device, its smartd device names it.
std::string_view device_of(const InventoryDisk& d) { return d.device.empty() ? d.smart_dev : d.device; }

// The command line's DEVICE names the disk shown as device: the same, or
// the same without "/dev/".
bool is_named(std::string_view device, std::string_view arg) {
    // An empty device matches nothing, so a state file that names no device is never picked by
    // DEVICE. With "/dev/sda" both "/dev/sda" and "sda" match, while "da" does not: the comparison
    // covers the whole rest of the name.
    return !device.empty() && (device == arg || (device.substr(0, 5) == "/dev/" && device.substr(5) == arg));
}

bool any_named(const std::vector<InventoryDisk>& disks, std::string_view arg) {
    return std::any_of(disks.begin(), disks.end(), [&](const InventoryDisk& d) { return is_named(device_of(d), arg); });
}

std::string no_such_disk(std::string_view arg, const std::string& where) {
    return "no disk " + shown(arg) + " in " + where;
}

// A verifier's state file as read.
struct Saved {
    // NotYet is the starting value, so a Saved that was never loaded, as for a disk without a
    // state name, counts as not saved and not as an error. Callers take id and p as the disk's
    // figures only for Read.
    enum Kind { Read, NotYet, Unreadable } kind = NotYet;
    DiskIdentity id{};
    VerifyProgress p{};
    std::string error{};  // Unreadable: why
};

// These words are values in the JSON output, so programs that read it depend on them. Unknown
// leaves the switch and shares the final return with a value outside the enum.
const char* run_name(VerifierRun run) {
    switch (run) {
    case VerifierRun::Running:
        return "running";
    case VerifierRun::Stalled:
        return "stalled";
    case VerifierRun::Ended:
        return "ended";
    case VerifierRun::Replaced:
        return "replaced";
    case VerifierRun::Unknown:
        break;
    }
    return "unknown";
}

// The last pass completed, the next not begun.
bool between_passes(const VerifyProgress& p) { return p.pass_started == 0 && p.offset == 0 && p.last_completed != 0; }

// What the verifier does (or did at its last save), and until when.
std::string activity_text(const VerifyProgress& p) {
    // Wraps the end time in the words around it, or gives nothing at all when no end is saved, so
    // that no sentence is left with a dangling "until".
    const auto until = [&](const char* before, const char* after = "") {
        return p.activity_until != 0 ? before + time_text(p.activity_until) + after : std::string();
    };
    switch (p.activity) {
    case VerifyActivity::Reading:
        return "reading";
    case VerifyActivity::WaitingIdle:
        return "waiting for an idle disk (ahead of its week" + until("; its place comes at ") + ")";
    case VerifyActivity::Resting: {
        // A rest saved without an end still has a due time if the last pass's start is known. If
        // neither is known the date is left out.
        const std::uint64_t due = p.activity_until != 0 ? p.activity_until : next_pass_due(p);
        return "resting until the next pass" + (due != 0 ? ", due " + time_text(due) : std::string());
    }
    case VerifyActivity::Turn:
        return "waiting its turn among the verifiers started with it" + until(" until ");
    case VerifyActivity::Mailing:
        return "its disk gone, retrying a pending warning" + until(" (next attempt ", ")");
    case VerifyActivity::Unknown:
        break;
    }
    // Empty means there is nothing to say, and pass_text then leaves out the whole line.
    return "";
}

struct Report {
    std::string dir;
    // Borrowed: the sk::Fd in status_report or status_json owns the descriptor and must outlive
    // the Report.
    int dir_fd;  // -1: no such directory
    std::uint64_t now;
    // References to the caller's strings, which collect the output until status_main prints them.
    std::string& out;
    std::string& err;
    int status = 0;

    // Adds one line to err and marks the run as failed. It does not end anything: callers that
    // must stop return status themselves, and the others go on with the next disk.
    void failed(const std::string& what) {
        err += "skavreld-status: " + what + "\n";
        status = 1;
    }

    // Reports nothing itself; the caller decides whether an Unreadable file is a failure. That
    // lets the search for DEVICE try files without complaining about those of other disks.
    Saved load(const std::string& name) const {
        Saved s;
        std::string text;
        int e = read_file(dir_fd, name, kStateMax, text);
        if (e == ENOENT)
            return s;
        // Errno values are positive, so -1 can stand for a file that was read but does not parse,
        // and the sign alone chooses the message below.
        if (e == 0 && !parse_state_any(text, s.id, s.p))
            e = -1;
        s.kind = e == 0 ? Saved::Read : Saved::Unreadable;
        if (e != 0)
            s.error = e < 0 ? "not a verify state file" : why_not(e);
        return s;
    }

    // One disk's object of "disks": what the inventory says of it (null
    // where there is none), then what its state file says.
    void json_disk(JsonWriter& j, const InventoryDisk* d, const std::string& state_name) {
        // Without a state name nothing is loaded and s keeps its defaults, so the objects built
        // from the state file come out null. The keys are written in all cases except smart_note,
        // so a reader can count on finding them.
        Saved s;
        if (!state_name.empty())
            s = load(state_name);
        // The failure goes to stderr and the exit status, but the object is still completed, with
        // the reason under "error".
        if (s.kind == Saved::Unreadable)
            failed("can't read " + dir + "/" + state_name + ": " + s.error);
        const bool read = s.kind == Saved::Read;
        j.begin_object();
        j.key("device");
        if (d != nullptr)
            j.value(device_of(*d));
        else if (!s.p.device.empty())
            j.value(s.p.device);
        else
            j.null();
        j.key("smart_device");
        d ? j.value(d->smart_dev) : j.null();
        j.key("model");
        j.value(d ? d->model : s.id.model);
        j.key("serial");
        j.value(d ? d->serial : s.id.serial);
        j.key("firmware");
        d ? j.value(d->firmware) : j.null();
        j.key("capacity_bytes");
        j.value(d ? d->capacity : s.id.capacity);
        j.key("smart_monitored");
        d ? j.value(d->do_smart != 0) : j.null();
        if (d != nullptr && !d->smart_note.empty()) {
            j.key("smart_note");
            j.value(d->smart_note);
        }
        j.key("verified");
        d ? j.value(d->do_verify != 0) : j.null();
        j.key("state");
        // The inventory's answers come first. A disk that is not verified or keeps no state has no
        // name to load, so s is still NotYet and the last branch would wrongly promise a file to
        // come.
        if (d != nullptr && !d->do_verify)
            j.value("not_verified");
        else if (d != nullptr && d->state.empty())
            j.value("keeps_no_state");
        else
            j.value(read ? "saved" : s.kind == Saved::NotYet ? "not_saved_yet" : "unreadable");
        j.key("error");
        s.kind == Saved::Unreadable ? j.value(s.error) : j.null();

        j.key("verifier");
        if (read) {
            const VerifierRun run = run_of(s.p);
            j.begin_object();
            j.key("state");
            j.value(run_name(run));
            j.key("pid");
            s.p.pid > 0 ? j.value(s.p.pid) : j.null();
            j.key("updated");
            j.value_or_null(s.p.updated);
            j.key("activity");
            if (const std::string_view a = verify_activity_name(s.p.activity); !a.empty())
                j.value(a);
            else
                j.null();
            // As the metrics: a wait's end; none while it reads.
            const bool waits = s.p.activity != VerifyActivity::Unknown && s.p.activity != VerifyActivity::Reading;
            j.key("activity_until");
            j.value_or_null(waits ? s.p.activity_until : 0);
            j.end_object();
        } else {
            j.null();
        }
        j.key("pass");
        if (read) {
            j.begin_object();
            j.key("position_bytes");
            j.value(s.p.offset);
            j.key("started");
            j.value_or_null(s.p.pass_started);
            j.key("expected_end");
            j.value_or_null(s.p.pass_started != 0 ? pass_expected_end(s.id, s.p) : 0);
            j.key("unreadable_blocks");
            j.value(s.p.bad_blocks);
            j.key("skipped_blocks");
            j.value(s.p.skipped_blocks);
            // As the metrics: 0 between passes; unknown for a pass begun at an unknown time.
            const bool scheduled = s.p.pass_started != 0 || s.p.offset == 0;
            j.key("behind_seconds");
            scheduled ? j.value(verify_behind_seconds(s.p, s.id.capacity)) : j.null();
            j.key("next_pass_due");
            // Given only at rest. With the last pass started at 1,000,000 it is 1,000,000 +
            // 604,800 + 120 = 1,604,920, and the deadline below is a week later, 2,209,720.
            j.value_or_null(between_passes(s.p) ? next_pass_due(s.p) : 0);
            j.key("deadline");
            j.value_or_null(scheduled ? pass_deadline(s.p) : 0);
            j.end_object();
        } else {
            j.null();
        }
        j.key("last_pass");
        if (read) {
            j.begin_object();
            j.key("completed");
            j.value_or_null(s.p.last_completed);
            j.key("unreadable_blocks");
            j.value(s.p.last_bad_blocks);
            j.key("skipped_blocks");
            j.value(s.p.last_skipped_blocks);
            j.end_object();
        } else {
            j.null();
        }
        j.key("passes_completed");
        read ? j.value(s.p.passes) : j.null();
        j.key("pending_warning");
        // The mask leaves out kPendingUnreadableLost, which is a note for a mail and not a
        // warning: pending == 8 gives null here. Pending == 5 gives "unreadable_blocks" and
        // "pass_completed".
        if (read && (s.p.pending & kPendingWarnings) != 0) {
            j.begin_object();
            j.key("kinds");
            j.begin_array();
            for (const auto& [bit, name] : {std::pair{kPendingUnreadable, "unreadable_blocks"},
                                            std::pair{kPendingPassCompleted, "pass_completed"},
                                            std::pair{kPendingGone, "gone_away"}})
                if (s.p.pending & bit)
                    j.value(name);
            j.end_array();
            j.key("failed_attempts");
            j.value(s.p.mail_tries);
            j.key("next_attempt");
            j.value_or_null(s.p.next_mail);
            j.end_object();
        } else {
            j.null();
        }
        j.end_object();
    }

    // The verifier's run: a live pid with another start time is someone else.
    VerifierRun run_of(const VerifyProgress& p) const {
        const bool alive = pid_alive(p.pid);
        // The start time is asked only of a live pid; 0 stands for unknown, and verifier_run then
        // skips the comparison.
        const std::uint64_t started = alive ? process_start_time(static_cast<pid_t>(p.pid)) : 0;
        return verifier_run(p, now, alive, started);
    }

    // One disk's pass from its state file; false when it could not be read.
    bool pass(const std::string& name, const InventoryDisk* known) {
        // A state not saved yet is normal for a new disk and counts as success. An unreadable one
        // is told twice, in the report under its disk and on stderr, since either stream may be
        // read alone.
        const Saved s = load(name);
        if (s.kind == Saved::NotYet) {
            out += "  no state saved yet: its verifier has not finished a slice\n";
            return true;
        }
        if (s.kind == Saved::Unreadable) {
            const std::string path = dir + "/" + name;
            out += "  can't read its state " + path + ": " + s.error + "\n";
            failed("can't read " + path + ": " + s.error);
            return false;
        }
        // Without an inventory record nobody has printed the disk's heading yet, so it is made
        // from the state file's own identity.
        if (known == nullptr)
            out += shown(s.p.device.empty() ? "(device unknown)" : s.p.device) + ": " + shown(s.id.model) +
                   ", serial " + shown(s.id.serial) + ", " + size_text(s.id.capacity) + "\n";
        out += pass_text(s.id, s.p, run_of(s.p));
        return true;
    }
};

}  // namespace

// Pure decision from its arguments, with the caller doing the system calls. The order counts: a
// missing pid says nothing about a process, a dead one needs no further test, and a reused pid
// must be ruled out before the age of the file is judged, or a stranger's process would pass for a
// running or stalled verifier.
VerifierRun verifier_run(const VerifyProgress& p, std::uint64_t now, bool alive, std::uint64_t pid_started) {
    if (p.pid <= 0)
        return VerifierRun::Unknown;
    if (!alive)
        return VerifierRun::Ended;
    // A state of an older version knew no start time: the pid alone, then.
    if (p.started != 0 && pid_started != 0 && pid_started != p.started)
        return VerifierRun::Replaced;
    // A save time ahead of now happens when the clock was set back. It counts as fresh, because
    // the unsigned difference would wrap to a huge age and call a working verifier stalled.
    const bool fresh = p.updated <= now ? now - p.updated <= kStatusFreshSeconds : true;
    return fresh ? VerifierRun::Running : VerifierRun::Stalled;
}

// Extends the average rate since the start over the whole capacity. Started at 1,000, saved at
// 1,600 with 300 of 1,000 bytes done: 2 seconds a byte, so the end is 1,000 + 2,000 = 3,000. It
// uses the save time and not now, because offset is as old as that save.
std::uint64_t pass_expected_end(const DiskIdentity& id, const VerifyProgress& p) {
    // 0 means no estimate. An offset of 0 would divide by zero, and a save time before the start
    // would wrap the unsigned difference.
    if (p.pass_started == 0 || p.offset == 0 || p.updated <= p.pass_started)
        return 0;
    const long double per_byte = static_cast<long double>(p.updated - p.pass_started) / p.offset;
    return p.pass_started + static_cast<std::uint64_t>(per_byte * id.capacity);
}

// Builds the indented lines under a disk's heading from its arguments alone. From "this pass" on,
// a line is closed by the next one's leading newline, so that optional parts can still be added to
// its end.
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

    // The saved activity is the present one only while the verifier runs; otherwise it is told as
    // what was last known.
    if (const std::string doing = activity_text(p); !doing.empty())
        s += (run == VerifierRun::Running ? "  now: " : "  at its last update: ") + doing + "\n";

    char pct[32];
    // A capacity of 0 would divide by zero and is shown as 0.0%.
    const double done = id.capacity ? 100.0 * static_cast<double>(p.offset) / static_cast<double>(id.capacity) : 0;
    std::snprintf(pct, sizeof pct, "%.1f%%", done);
    s += "  this pass: ";
    // Between two passes: the last one completed, the next not begun.
    if (between_passes(p)) {
        s += "not started yet";
        if (const std::uint64_t due = next_pass_due(p))
            s += ", due " + time_text(due);
    }
    else
        s += pct;
    if (p.pass_started != 0) {
        s += ", started " + time_text(p.pass_started);
        // At the rate so far: pauses and restarts included.
        if (const std::uint64_t end = pass_expected_end(id, p))
            s += ", expected end " + time_text(end);
        else
            s += ", expected end not known yet";
        // Shown in whole minutes, so less than 60 seconds would read "by 0 min" and is left out;
        // 150 seconds gives "by 2 min".
        if (const std::uint64_t behind = verify_behind_seconds(p, id.capacity); behind >= 60)
            s += "\n  behind schedule: by " + num(behind / 60) + " min at the last save";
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
        // Adds a comma before each name but the first: both unreadable blocks and a disk gone away
        // give "unreadable blocks, gone away".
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

// Returns 0 or 1. An empty only means all disks. What was already put into out stays there when a
// later step fails.
int status_report(const std::string& prefix_dir, std::uint64_t now, std::string& out, std::string& err,
                  std::string_view only) {
    const std::string dir = prefix_dir + kStateDir;
    sk::Fd dir_fd(sk::safe_open_dir(dir.c_str()));
    // Taken at once, since later library calls may change errno. It stands in for the inventory's
    // read error below, so a missing directory and a missing inventory take the same path.
    const int dir_errno = dir_fd ? 0 : errno;
    Report r{dir, dir_fd.get(), now, out, err};
    const std::string inventory_path = r.dir + "/" + kInventoryName;
    std::string text;
    int e = dir_fd ? read_file(r.dir_fd, kInventoryName, kInventoryMax, text) : dir_errno;
    std::uint64_t written = 0;
    std::vector<InventoryDisk> disks;
    // A damaged inventory ends the report. Falling back to the state files would hide the damage
    // and leave out the disks that keep no state.
    if (e == 0 && !parse_inventory(text, written, disks)) {
        r.failed(inventory_path + " is not an inventory written by skavreld");
        return r.status;
    }
    if (e == 0) {
        if (!only.empty() && !any_named(disks, only)) {
            r.failed(no_such_disk(only, inventory_path));
            return r.status;
        }
        if (only.empty()) {
            out += "disks found by skavreld at " + time_text(written) + ":\n";
            if (disks.empty())
                out += "none\n";
        }
        for (const InventoryDisk& d : disks) {
            if (!only.empty() && !is_named(device_of(d), only))
                continue;
            // The blank line separates disks in the full list; a single named disk is printed
            // without it and without the heading above.
            out += (only.empty() ? "\n" : "") + shown(d.device.empty() ? d.smart_dev : d.device) + ": " +
                   shown(d.model) + ", serial " + shown(d.serial) + ", " + size_text(d.capacity) + "\n";
            if (!d.smart_note.empty())
                out += "  " + shown(d.smart_note) + "\n";
            if (!d.do_verify)
                out += "  not verified\n";
            else if (d.state.empty())
                out += "  verified, but keeps no state: no serial number to tell the disk by\n";
            else
                r.pass(d.state, &d);
        }
        return r.status;
    }
    // Only a missing file or directory leads to the state files. Other errors, such as a refused
    // permission, mean there may be an inventory that could not be read.
    if (e != ENOENT && e != ENOTDIR) {
        r.failed("can't read " + inventory_path + ": " + why_not(e));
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
    if (!only.empty()) {
        // The state files that name the device, the inventory being gone.
        std::vector<std::string> of_it;
        // The device is known only from inside each file, so all of them are loaded, and one that
        // can't be read can't be matched and is passed over.
        for (const std::string& name : names)
            if (Saved s = r.load(name); s.kind == Saved::Read && is_named(s.p.device, only))
                of_it.push_back(name);
        names.swap(of_it);
        if (names.empty()) {
            r.failed(no_such_disk(only, r.dir));
            return r.status;
        }
    }
    // Not a failure: a machine where no verifier has saved yet, or that has no state directory,
    // gets this line and exit status 0.
    if (names.empty()) {
        out += "no disk has been verified yet (nothing in " + r.dir + ")\n";
        return r.status;
    }
    // readdir gives names in no fixed order; sorting makes two runs list the disks alike.
    std::sort(names.begin(), names.end());
    if (only.empty())
        out += "no inventory in " + r.dir + "; the verifiers' state files:\n";
    for (const std::string& name : names) {
        if (only.empty())
            out += "\n";
        r.pass(name, nullptr);
    }
    return r.status;
}

// Finds the disks by the same rules as status_report, but adds to out only at the end: an early
// return leaves stdout empty instead of holding half an object.
int status_json(const std::string& prefix_dir, std::uint64_t now, std::string_view host, std::string& out,
                std::string& err, std::string_view only) {
    const std::string dir = prefix_dir + kStateDir;
    sk::Fd dir_fd(sk::safe_open_dir(dir.c_str()));
    const int dir_errno = dir_fd ? 0 : errno;
    Report r{dir, dir_fd.get(), now, out, err};
    const std::string inventory_path = r.dir + "/" + kInventoryName;
    std::string text;
    int e = dir_fd ? read_file(r.dir_fd, kInventoryName, kInventoryMax, text) : dir_errno;
    std::uint64_t written = 0;
    std::vector<InventoryDisk> disks;
    if (e == 0 && !parse_inventory(text, written, disks)) {
        r.failed(inventory_path + " is not an inventory written by skavreld");
        return r.status;
    }
    if (e != 0 && e != ENOENT && e != ENOTDIR) {
        r.failed("can't read " + inventory_path + ": " + why_not(e));
        return r.status;
    }
    // Without an inventory, the state files alone.
    std::vector<std::string> names;
    // From here on e only tells whether there is an inventory: 0 means disks is filled and names
    // stays empty, anything else the reverse. It must keep its value to the end, as the later
    // choices rest on it.
    if (e != 0) {
        if (DIR* d = sk::machine().opendir(r.dir.c_str())) {
            while (dirent* ent = sk::machine().readdir(d))
                if (is_state_name(ent->d_name))
                    names.emplace_back(ent->d_name);
            sk::machine().closedir(d);
        } else if (errno != ENOENT && errno != ENOTDIR) {
            r.failed("can't read " + r.dir + ": " + std::strerror(errno));
            return r.status;
        }
        std::sort(names.begin(), names.end());
        if (!only.empty())
            std::erase_if(names, [&](const std::string& name) {
                Saved s = r.load(name);
                return s.kind != Saved::Read || !is_named(s.p.device, only);
            });
    }
    // One test for both sources: names was already narrowed to DEVICE above, disks was not.
    // Without DEVICE an empty list is no error and gives an empty "disks" array.
    if (!only.empty() && (e == 0 ? !any_named(disks, only) : names.empty())) {
        r.failed(no_such_disk(only, e == 0 ? inventory_path : r.dir));
        return r.status;
    }

    std::string json;
    JsonWriter j(json);
    j.begin_object();
    j.key("host");
    j.value(host);
    j.key("inventory_written");
    e == 0 ? j.value(written) : j.null();
    j.key("disks");
    j.begin_array();
    // One of the two loops has nothing to do, as only one source was filled. A disk that is not
    // verified is passed with an empty name, so that an old state file of it is not read.
    for (const InventoryDisk& d : disks)
        if (only.empty() || is_named(device_of(d), only))
            r.json_disk(j, &d, d.do_verify ? d.state : std::string());
    for (const std::string& name : names)
        r.json_disk(j, nullptr, name);
    j.end_array();
    j.end_object();
    out += json + "\n";
    return r.status;
}

// Exit status: 0 when all went well, 1 when something could not be read or found, 2 for a wrong
// command line.
int status_main(int argc, char** argv, const char* default_prefix) {
    std::string prefix_dir = default_prefix;
    const std::string usage = usage_text(default_prefix);
    bool json = false;
    // The long option returns 'j', which is missing from the short options "hp:", so "-j" is
    // answered with the usage text.
    static const option kLong[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "hp:", kLong, nullptr)) != -1) {
        switch (c) {
        case 'p':
            prefix_dir = optarg;
            break;
        case 'j':
            json = true;
            break;
        case 'h':
            std::fputs(usage.c_str(), stdout);
            return 0;
        default:
            std::fputs(usage.c_str(), stderr);
            return 2;
        }
    }
    // At most one DEVICE. An empty one is refused because an empty only means all disks, and a
    // script's unset variable would otherwise list them all.
    if (argc - optind > 1 || (optind < argc && argv[optind][0] == '\0')) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string_view only = optind < argc ? std::string_view(argv[optind]) : std::string_view();
    // One reading of the clock serves the whole run, so all disks are judged against the same
    // moment.
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_REALTIME, &ts);
    std::string out, err;
    const auto now = static_cast<std::uint64_t>(ts.tv_sec);
    int status = json ? status_json(prefix_dir, now, mail_host(), out, err, only)
                      : status_report(prefix_dir, now, out, err, only);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // stdout is buffered and stderr is not, so without the flush the errors would come before the
    // report when both go to the same place.
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}
