#include "daemon/hotplug.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

#include "daemon/skavrel.h"
#include "discovery/scan.h"
#include "report/mail.h"
#include "report/metrics.h"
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

struct Verifier {
    Thing* disk;
    pid_t pid;
};
std::vector<Verifier> verifiers;

std::int64_t now_ns() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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

bool alive(pid_t pid) { return sk::machine().kill(pid, 0) == 0 || errno == EPERM; }

// SIGTERM, then up to kStopWaitSeconds for each to end; SIGKILL for any
// that did not. The children are reaped by the kernel (SIGCHLD ignored), so
// a pid that no longer answers signal 0 has ended.
void stop(const std::vector<pid_t>& pids) {
    sk::Machine& m = sk::machine();
    for (pid_t pid : pids)
        m.kill(pid, SIGTERM);
    const std::int64_t deadline = now_ns() + std::int64_t{kStopWaitSeconds} * 1'000'000'000;
    for (;;) {
        bool any = false;
        for (pid_t pid : pids)
            any = any || alive(pid);
        if (!any)
            return;
        if (now_ns() >= deadline)
            break;
        timespec step{0, kPollNs};
        m.clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
    }
    for (pid_t pid : pids)
        if (alive(pid))
            m.kill(pid, SIGKILL);
}

// Processes whose command line is exactly argv. smartd detaches into a
// process of its own, so the pid its fork returned is not the one to stop.
std::vector<pid_t> running(const std::vector<std::string>& argv) {
    sk::Machine& m = sk::machine();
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
        if (n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), buf, want.size()) == 0)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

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

// The disk's state, read from the checked state directory: false where the
// disk keeps none or it cannot be read. dir then holds the directory.
bool load_disk_state(const Settings& settings, const Thing& disk, std::optional<sk::Fd>& dir, DiskIdentity& id,
                     std::string& name, VerifyProgress& p) {
    if (settings.state_dir.empty() || !verify_identity(disk, id))
        return false;
    StateDir d = daemon_state_dir(settings);
    if (d.fd < 0)
        return false;
    dir.emplace(d.fd);
    name = state_file_name(id);
    std::string text;
    return load_state_at(d.fd, name, text) == 0 && parse_state(text, id, p) == StateCheck::Ok;
}

bool gone_reported(const Settings& settings, const Thing& disk) {
    std::optional<sk::Fd> dir;
    DiskIdentity id;
    std::string name;
    VerifyProgress p;
    return load_disk_state(settings, disk, dir, id, name, p) && (p.mailed & kMailedGone) != 0;
}

// Sets the state's bit that says the loss was reported; returns the state
// (empty where the disk keeps none) for the mail.
VerifyProgress mark_gone_reported(const Settings& settings, const Thing& disk) {
    std::optional<sk::Fd> dir;
    DiskIdentity id;
    std::string name;
    VerifyProgress p;
    if (!load_disk_state(settings, disk, dir, id, name, p))
        return {};
    p.mailed |= kMailedGone;
    save_state_at(dir->get(), name, format_state(id, p), false, settings.state_dir);
    return p;
}

// Stops the verifiers of the old disks that are not in the new list, and
// reports the ones gone from the machine that nobody has reported yet.
void stop_verifiers(const Settings& settings, const std::vector<Thing*>& left, const std::vector<Thing*>& now) {
    std::vector<Verifier> stopped;
    std::vector<pid_t> pids;
    for (auto it = verifiers.begin(); it != verifiers.end();) {
        if (std::find(left.begin(), left.end(), it->disk) == left.end()) {
            ++it;
            continue;
        }
        // One that ended by itself has said why (its "gone away" line).
        if (alive(it->pid)) {
            stopped.push_back(*it);
            pids.push_back(it->pid);
        }
        it = verifiers.erase(it);
    }
    stop(pids);
    for (const Verifier& v : stopped) {
        bool elsewhere = std::any_of(now.begin(), now.end(), [&](Thing* t) { return same_identity(*t, *v.disk); });
        // The verifier may have met the end of its disk at the same moment.
        if (!elsewhere && !gone_reported(settings, *v.disk))
            report_disk_gone(settings, *v.disk);
    }
}

void probe(const ProbeActions& actions, const Settings& settings) {
    LOGMSG("probe", LOG_INFO_LEVEL, "disks changed (SIGHUP): probing again");
    GObjectList* old_list = thing_list;
    thing_list = nullptr;
    const std::int32_t old_controllers = tw_count;
    scan();
    const std::vector<TwinLine> twins = mark_twins();

    const std::vector<Thing*> before = disks_of(old_list);
    const std::vector<Thing*> now = disks_of(thing_list);
    std::vector<Thing*> left;
    std::vector<bool> kept(now.size(), false);
    for (Thing* o : before) {
        // A disk reseated within one burst looks unchanged, but its verifier
        // ended on the device that went: it counts as gone and come again.
        if (std::any_of(verifiers.begin(), verifiers.end(),
                        [o](const Verifier& v) { return v.disk == o && !alive(v.pid); })) {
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
        for (Verifier& v : verifiers)
            if (v.disk == o)
                v.disk = now[i];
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
            hotplug_track_verifier(now[i], verify(now[i], 0, settings));
    if (changed) {
        stop_monitors(old_controllers);
        actions.start_monitors();
    }
}

}  // namespace

void hotplug_arm() { sk::machine().signal(SIGHUP, on_hup); }

void hotplug_track_verifier(Thing* disk, pid_t pid) {
    if (pid > 0)
        verifiers.push_back({disk, pid});
}

void hotplug_sleep(const ProbeActions& actions, const Settings& settings) {
    sk::Machine& m = sk::machine();
    std::sig_atomic_t seen = 0;
    for (;;) {
        if (requests == seen) {
            // A request in the instant between the test and the sleep waits
            // for this step's end; any other cuts the sleep short.
            m.sleep(3600);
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
        probe(actions, settings);
    }
}

void report_disk_gone(const Settings& settings, const Thing& disk) {
    const char* dev = disk.block_dev ? disk.block_dev : "(none)";
    // Its journal fields, as the verifier's own lines about it carry.
    LogDiskScope scope(disk.block_dev, disk.serial, disk.model);
    LOGMSG("report_disk_gone", LOG_ERROR_LEVEL, "%s has gone away, its verifier is stopped", dev);
    // Marked before the mail goes, as the verifier does: once, never twice.
    const VerifyProgress p = mark_gone_reported(settings, disk);
    auto str = [](const char* s) { return std::string(s ? s : ""); };
    const MailDisk md{dev, str(disk.smart_dev), str(disk.model), str(disk.serial), str(disk.firmware), disk.capacity,
                      p.block_size};
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_REALTIME, &ts);
    const std::string why = send_mail(compose_mail(settings.host, settings.recipients, md, MailKind::Gone, p,
                                                   static_cast<std::uint64_t>(ts.tv_sec), "not found by the probe"));
    if (!why.empty())
        LOGMSG("report_disk_gone", LOG_ERROR_LEVEL, kMailFailedFormat, mail_kind_name(MailKind::Gone), dev,
               why.c_str());
}

void hotplug_reset() {
    verifiers.clear();
    requests = 0;
}
