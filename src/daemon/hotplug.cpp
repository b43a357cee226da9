#include "daemon/hotplug.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "daemon/skavrel.h"
#include "discovery/scan.h"
#include "report/mail.h"
#include "report/metrics.h"
#include "report/outbox.h"
#include "state/twins.h"
#include "state/verify_state.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/machine.h"
#include "verify/verify.h"

namespace {

constexpr char kModule[] = "hotplug";
constexpr long kPollNs = 100'000'000;

volatile std::sig_atomic_t requests = 0;

void on_hup(int) { requests = requests + 1; }

// Only counts: its arrival cuts a sleep short, and the reaping is done
// between steps.
volatile std::sig_atomic_t child_ends = 0;

void on_chld(int) { child_ends = child_ends + 1; }

// A verifier that ends while its disk stays waits this long before it
// starts again, then the next; the last holds.
constexpr int kRestartMinutes[] = {1, 5, 15, 60};

std::int64_t backoff_ns(int attempts) {
    const int last = static_cast<int>(std::size(kRestartMinutes)) - 1;
    return std::int64_t{kRestartMinutes[std::min(std::max(attempts - 1, 0), last)]} * 60 * 1'000'000'000;
}

std::int64_t now_ns() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- the children it keeps

// A verifier is this process's child until reaped here, so its pid cannot
// have gone to another process while it is tracked and not ended.
struct Verifier {
    Thing* disk;
    pid_t pid;
    bool ended = false;          // reaped
    bool stopping = false;       // stopped by the probe: its end says nothing
    int status = 0;              // how it ended
    int restarts = 0;            // ends while its disk stayed, for the back-off
    std::int64_t again_ns = 0;   // when an ended one starts again
    std::int64_t started_ns = 0;  // its last start
};

std::string end_reason(int status) {
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Said as it starts again, not as it ends: a verifier ends first when its
// disk goes, and then the probe that follows has the say (or the verifier
// itself, with its "gone away" line).
void say_restart(const Verifier& v) {
    const Thing& disk = *v.disk;
    LogDiskScope scope(disk.block_dev, disk.serial, disk.model);
    LOGMSG("restart_verifier", LOG_ERROR_LEVEL, "the verifier of %s ended (%s) and is started again",
           disk.block_dev ? disk.block_dev : "(none)", end_reason(v.status).c_str());
}

// The parent of a process, from /proc/<pid>/stat ("pid (comm) state ppid
// ..."; comm may hold anything, so the fields after its last ')'); -1 if
// unknown.
pid_t parent_of(const std::string& pid) {
    sk::Machine& m = sk::machine();
    sk::Fd fd(m.open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    char buf[1024];
    const ssize_t n = m.read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = -1;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

// Children of ours whose command line is exactly argv. smartd detaches into
// a process of its own, which comes to us as its subreaper: the pid its fork
// returned is not the one to stop, and a process of the same command line
// whose parent is another (a user's, a container's) is none of ours.
std::vector<pid_t> running(const std::vector<std::string>& argv) {
    sk::Machine& m = sk::machine();
    const pid_t self = m.getpid();
    std::string want;
    for (const auto& a : argv)
        want += a + '\0';
    std::vector<std::string> names;
    std::vector<pid_t> found;
    if (m.list_dir("/proc", names) != 0)
        return found;
    for (const auto& name : names) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        sk::Fd fd(m.open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            continue;
        char buf[4096];
        ssize_t n = m.read(fd.get(), buf, sizeof buf);
        if (n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), buf, want.size()) == 0 &&
            parent_of(name) == self)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The daemon's children: its verifiers, each known by reaping it, and the
// monitors' processes, known by their command lines and their parent. The
// daemon reaps every child here and nowhere else, so a child not yet reaped
// is still ours, and only such a one is ever signalled.
class Children {
public:
    void track(Thing* disk, pid_t pid) {
        if (pid > 0)
            verifiers_.push_back({disk, pid, false, false, 0, 0, 0, now_ns()});
    }

    // Reaps every child that has ended; true when a verifier was among them.
    bool reap() {
        sk::Machine& m = sk::machine();
        int status = 0;
        pid_t pid;
        bool verifier = false;
        while ((pid = m.waitpid(-1, &status, WNOHANG)) > 0) {
            reaped_now_.push_back(pid);
            auto v = std::find_if(verifiers_.begin(), verifiers_.end(),
                                  [pid](const Verifier& k) { return k.pid == pid && !k.ended; });
            if (v == verifiers_.end())
                continue;  // a monitor's launcher, a transport given up on
            v->ended = true;
            v->status = status;
            // One that ran longer than the longest step had recovered: its
            // end starts the back-off over.
            if (now_ns() - v->started_ns >= backoff_ns(static_cast<int>(std::size(kRestartMinutes))))
                v->restarts = 0;
            v->restarts++;
            v->again_ns = now_ns() + backoff_ns(v->restarts);
            verifier = true;
        }
        return verifier;
    }
    // Between steps: the pids reaped are kept only for a stop under way.
    void forget_reaped() { reaped_now_.clear(); }

    // The verifier of disk that has ended, if it did.
    const Verifier* ended_on(const Thing* disk) const {
        auto v = std::find_if(verifiers_.begin(), verifiers_.end(),
                              [disk](const Verifier& k) { return k.disk == disk && k.ended; });
        return v == verifiers_.end() ? nullptr : &*v;
    }
    // The disk's record is now another (a probe's): its verifier carries on.
    void moved(const Thing* from, Thing* to) {
        for (Verifier& v : verifiers_)
            if (v.disk == from)
                v.disk = to;
    }
    // Stops the verifiers of the disks in left and forgets them all; returns
    // those it stopped (one that ended by itself has said why, its "gone
    // away" line).
    std::vector<Verifier> stop_verifiers_of(const std::vector<Thing*>& left) {
        std::vector<Verifier> stopped;
        std::vector<pid_t> pids;
        for (Verifier& v : verifiers_) {
            if (std::find(left.begin(), left.end(), v.disk) == left.end() || v.ended)
                continue;
            v.stopping = true;
            stopped.push_back(v);
            pids.push_back(v.pid);
        }
        stop(pids);
        // One killed and not yet reaped is reaped at a later step, as any child.
        std::erase_if(verifiers_,
                      [&left](const Verifier& v) { return std::find(left.begin(), left.end(), v.disk) != left.end(); });
        return stopped;
    }

    // smartd, and quelmon for each of the controllers.
    void stop_monitors(std::int32_t controllers) {
        std::vector<std::vector<std::string>> programs{{"smartd", "-c", std::string(prefix) + "/etc/smartd.conf"}};
        for (std::int32_t i = 0; i < controllers; i++)
            programs.push_back({"quelmon", std::to_string(i), email_address});
        std::vector<pid_t> pids;
        for (const auto& argv : programs)
            for (pid_t pid : running(argv))
                pids.push_back(pid);
        stop(pids);
    }

    // Starts again the verifiers whose back-off has passed; returns the time
    // the next one is due, or -1.
    std::int64_t restart_due(const Settings& settings) {
        std::int64_t next = -1;
        for (Verifier& v : verifiers_) {
            if (!v.ended || v.stopping)
                continue;
            if (v.again_ns <= now_ns()) {
                const pid_t pid = verify(v.disk, 0, settings, kMinuteNs);
                if (pid > 0) {
                    say_restart(v);
                    v.pid = pid;
                    v.ended = false;
                    v.started_ns = now_ns();
                    continue;
                }
                v.again_ns = now_ns() + backoff_ns(1);
            }
            if (next < 0 || v.again_ns < next)
                next = v.again_ns;
        }
        return next;
    }

    void clear() {
        verifiers_.clear();
        reaped_now_.clear();
    }

private:
    bool reaped(pid_t pid) const { return std::find(reaped_now_.begin(), reaped_now_.end(), pid) != reaped_now_.end(); }

    // SIGTERM, then up to kStopWaitSeconds for each to end; SIGKILL for any
    // that did not. The pids are children of ours not yet reaped.
    void stop(const std::vector<pid_t>& pids) {
        sk::Machine& m = sk::machine();
        reaped_now_.clear();
        for (pid_t pid : pids)
            m.kill(pid, SIGTERM);
        const std::int64_t deadline = now_ns() + std::int64_t{kStopWaitSeconds} * 1'000'000'000;
        for (;;) {
            reap();
            if (std::all_of(pids.begin(), pids.end(), [this](pid_t p) { return reaped(p); }))
                return;
            if (now_ns() >= deadline)
                break;
            timespec step{0, kPollNs};
            m.clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
        }
        for (pid_t pid : pids)
            if (!reaped(pid))
                m.kill(pid, SIGKILL);
    }

    std::vector<Verifier> verifiers_;
    std::vector<pid_t> reaped_now_;  // every pid reaped since the stop under way began
};

Children children;
GoneOutbox gone_outbox;

// ---- the probe

bool same_text(const char* a, const char* b) {
    return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

// The same disk: what the verifier's state is keyed on.
bool same_identity(const Thing& a, const Thing& b) {
    return same_text(a.model, b.model) && same_text(a.serial, b.serial) && a.capacity == b.capacity &&
           same_text(a.unique_id, b.unique_id);
}

// The same disk under the same names, watched the same way: its verifier
// and its smartd line stay right.
bool unchanged(const Thing& a, const Thing& b) {
    return same_identity(a, b) && same_text(a.block_dev, b.block_dev) && same_text(a.smart_dev, b.smart_dev) &&
           a.do_smart == b.do_smart && a.do_verify == b.do_verify && a.twin == b.twin;
}

std::vector<Thing*> disks_of(GObjectList* list) {
    std::vector<Thing*> r;
    for (GObject* o = list ? list->head : nullptr; o; o = o->next)
        r.push_back(from_gobject<Thing>(o));
    return r;
}

// The identities of the disks here now: a gone-away mail of one of them is
// its verifier's to send.
std::vector<DiskIdentity> present_ids() {
    std::vector<DiskIdentity> ids;
    for (Thing* t : disks_of(thing_list))
        if (DiskIdentity id; verify_identity(*t, id))
            ids.push_back(id);
    return ids;
}

// Tries the gone-away mails that are due; returns when the next one is, or -1.
std::int64_t gone_mails_due(const Settings& settings) {
    std::vector<GoneOutbox::Delivered> delivered;
    const std::int64_t next = gone_outbox.try_due(settings, present_ids(), delivered);
    for (const GoneOutbox::Delivered& d : delivered) {
        LogDiskScope scope(d.disk.device.c_str(), d.disk.serial.c_str(), d.disk.model.c_str());
        LOGMSG("report_disk_gone", LOG_INFO_LEVEL, kMailedAfterFormat, mail_kind_name(MailKind::Gone),
               d.disk.device.c_str(), static_cast<unsigned long long>(d.tries));
    }
    return next;
}

// Stops the verifiers of the old disks that are not in the new list, and
// reports the ones gone from the machine that nobody has reported yet.
void stop_verifiers(const Settings& settings, const std::vector<Thing*>& left, const std::vector<Thing*>& now) {
    for (const Verifier& v : children.stop_verifiers_of(left)) {
        // Still there: moved to another name, or at its name with a new
        // capacity (its verifier starts a new pass).
        bool elsewhere = std::any_of(now.begin(), now.end(), [&](Thing* t) {
            return same_identity(*t, *v.disk) || (same_text(t->model, v.disk->model) &&
                                                   same_text(t->serial, v.disk->serial) &&
                                                   same_text(t->unique_id, v.disk->unique_id) &&
                                                   same_text(t->block_dev, v.disk->block_dev));
        });
        // The verifier may have met the end of its disk at the same moment.
        if (!elsewhere && !GoneOutbox::reported(settings, *v.disk))
            report_disk_gone(settings, *v.disk);
    }
}

void probe(const ProbeActions& actions, const Settings& settings) {
    LOGMSG("probe", LOG_INFO_LEVEL, "disks changed (SIGHUP): probing again");
    GObjectList* old_list = thing_list;
    thing_list = nullptr;
    const std::int32_t old_controllers = tw_count;
    scan(settings.scsi_smart);
    const std::vector<TwinLine> twins = mark_twins();

    const std::vector<Thing*> before = disks_of(old_list);
    const std::vector<Thing*> now = disks_of(thing_list);
    std::vector<Thing*> left;
    std::vector<bool> kept(now.size(), false);
    for (Thing* o : before) {
        // A disk reseated within one burst looks unchanged, but its verifier
        // ended on the device that went: it counts as gone and come again.
        if (const Verifier* ended = children.ended_on(o)) {
            if (std::any_of(now.begin(), now.end(), [o](Thing* t) { return unchanged(*o, *t); }))
                say_restart(*ended);
            left.push_back(o);
            continue;
        }
        std::size_t i = 0;
        while (i < now.size() && (kept[i] || !unchanged(*o, *now[i])))
            i++;
        if (i == now.size()) {
            left.push_back(o);
            continue;
        }
        kept[i] = true;
        // Its verifier carries on where it stands, now watching the new record.
        children.moved(o, now[i]);
    }
    const bool changed = !left.empty() || std::count(kept.begin(), kept.end(), false) != 0 ||
                         tw_count != old_controllers;

    stop_verifiers(settings, left, now);
    if (old_list != nullptr)
        GObject_delete(as_gobject(old_list));

    Thing_print_all();
    log_twins(twins);
    if (changed)
        actions.write_config();
    publish_inventory(settings, true);
    // No pause between new verifiers: each reads a slice a minute in the idle
    // I/O class, and a disk just pushed in should be watched at once.
    for (std::size_t i = 0; i < now.size(); i++)
        if (!kept[i] && now[i]->do_verify)
            children.track(now[i], verify(now[i], 0, settings, kMinuteNs));
    if (changed) {
        children.stop_monitors(old_controllers);
        actions.start_monitors();
    }
}

}  // namespace

void hotplug_keep_children() {
    sk::Machine& m = sk::machine();
    m.set_child_subreaper();
    m.signal(SIGCHLD, on_chld);
}

void hotplug_arm() { sk::machine().signal(SIGHUP, on_hup); }

void hotplug_track_verifier(Thing* disk, pid_t pid) { children.track(disk, pid); }

void hotplug_sleep(const ProbeActions& actions, const Settings& settings) {
    sk::Machine& m = sk::machine();
    std::sig_atomic_t seen = 0;
    std::sig_atomic_t ends_seen = child_ends;
    gone_outbox.resume(settings, present_ids());
    for (;;) {
        ends_seen = child_ends;
        children.reap();
        children.forget_reaped();
        std::int64_t due = children.restart_due(settings);
        if (const std::int64_t mail = gone_mails_due(settings); mail >= 0 && (due < 0 || mail < due))
            due = mail;
        // A child that ended while this step forked or waited for a mail
        // transport is reaped before the sleep: its SIGCHLD came too soon to
        // cut the sleep short, or while the transport's wait held it.
        if (children.reap() || child_ends != ends_seen)
            continue;
        if (requests == seen) {
            // A request or a child's end in the instant between the test and
            // the sleep waits for this step's end; any other cuts it short.
            std::int64_t seconds = 3600;
            if (due >= 0)
                seconds = std::clamp<std::int64_t>((due - now_ns() + 999'999'999) / 1'000'000'000, 1, 3600);
            m.sleep(static_cast<unsigned>(seconds));
            continue;
        }
        const std::int64_t first = now_ns();
        std::int64_t last = first;
        seen = requests;
        for (;;) {
            const std::int64_t until = std::min(last + std::int64_t{kProbeQuietSeconds} * 1'000'000'000,
                                                first + std::int64_t{kProbeLatestSeconds} * 1'000'000'000);
            const std::int64_t t = now_ns();
            if (t >= until)
                break;
            m.sleep(static_cast<unsigned>((until - t + 999'999'999) / 1'000'000'000));
            if (requests != seen) {
                seen = requests;
                last = now_ns();
            }
        }
        children.reap();
        probe(actions, settings);
    }
}

void report_disk_gone(const Settings& settings, const Thing& disk) {
    const char* dev = disk.block_dev ? disk.block_dev : "(none)";
    // Its journal fields, as the verifier's own lines about it carry.
    LogDiskScope scope(disk.block_dev, disk.serial, disk.model);
    LOGMSG("report_disk_gone", LOG_ERROR_LEVEL, "%s has gone away, its verifier is stopped", dev);
    std::string why;
    if (gone_outbox.take_on(settings, disk, why) == Delivery::Accepted)
        return;
    LOGMSG("report_disk_gone", LOG_ERROR_LEVEL, kMailFailedFormat, mail_kind_name(MailKind::Gone), dev, why.c_str());
}

void hotplug_reset() {
    children.clear();
    gone_outbox.clear();
    requests = 0;
    child_ends = 0;
}
