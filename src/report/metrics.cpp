#include "report/metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <utility>

#include "util/fd.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/safefile.h"
#include "util/util.h"

namespace {

constexpr char kModule[] = "metrics";
constexpr std::string_view kVerifyPrefix = "skavreld-disk-";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One family: its HELP and TYPE lines, then its samples.
struct Family {
    std::string_view name;
    std::string_view type;
    std::string_view help;
};

constexpr Family kStart{"skavreld_start_timestamp_seconds", "gauge",
                        "When the daemon last started, in seconds since the epoch."};
constexpr Family kInfo{"skavreld_disk_info", "gauge",
                       "A disk the daemon found at its start, with its names; always 1."};
constexpr Family kCapacity{"skavreld_disk_capacity_bytes", "gauge", "Capacity of the disk in bytes."};
constexpr Family kSmart{"skavreld_disk_smart_monitored", "gauge", "1 when smartd is set to watch the disk."};
constexpr Family kVerified{"skavreld_disk_verified", "gauge", "1 when the disk's surface is verified."};
constexpr Family kPosition{"skavreld_verify_position_bytes", "gauge", "Where the current verify pass stands."};
constexpr Family kPassStarted{"skavreld_verify_pass_started_timestamp_seconds", "gauge",
                              "When the current verify pass started."};
constexpr Family kFirstStarted{"skavreld_verify_first_pass_started_timestamp_seconds", "gauge",
                               "When the first verify pass of the disk on this host started."};
constexpr Family kLastCompleted{"skavreld_verify_last_pass_completed_timestamp_seconds", "gauge",
                                "When the last verify pass completed; absent until one has."};
constexpr Family kUnreadable{"skavreld_verify_unreadable_blocks", "gauge",
                             "Unreadable blocks met so far in the current verify pass."};
constexpr Family kLastUnreadable{"skavreld_verify_last_pass_unreadable_blocks", "gauge",
                                 "Unreadable blocks met in the last completed verify pass; 0 until one has."};
constexpr Family kSkipped{"skavreld_verify_skipped_blocks", "gauge",
                          "Blocks of bad areas passed over unread in the current verify pass."};
constexpr Family kPasses{"skavreld_verify_passes_completed_total", "counter",
                         "Verify passes completed on the disk on this host."};
constexpr Family kBehind{"skavreld_verify_behind_seconds", "gauge",
                         "How far the current verify pass is behind its week, when it was last saved."};
constexpr Family kMailPending{"skavreld_verify_mail_pending", "gauge",
                              "1 while a warning about the disk waits for the mail system to accept it."};
constexpr Family kMailFailures{"skavreld_verify_mail_failures_total", "counter",
                               "Attempts to mail a warning about the disk that the mail system refused."};
constexpr Family kUpdated{"skavreld_verify_updated_timestamp_seconds", "gauge",
                          "When the verifier last wrote these figures."};
constexpr Family kActivity{"skavreld_verify_activity", "gauge",
                           "What the verifier is doing: 1 for the activity it is in, 0 for the others."};
constexpr Family kWaitingUntil{"skavreld_verify_waiting_until_timestamp_seconds", "gauge",
                               "When the verifier's wait ends: its place in the week, the next pass, its turn or "
                               "its next mail attempt; absent while it reads."};
constexpr Family kDeadline{"skavreld_verify_pass_deadline_timestamp_seconds", "gauge",
                           "When the current verify pass (between passes: the next) completes on its schedule, "
                           "a week after it starts."};

// The label values of skavreld_verify_activity, by VerifyActivity.
constexpr std::pair<VerifyActivity, std::string_view> kActivities[] = {
    {VerifyActivity::Reading, "reading"}, {VerifyActivity::WaitingIdle, "waiting_idle"},
    {VerifyActivity::Resting, "resting"}, {VerifyActivity::Turn, "turn"},
    {VerifyActivity::Mailing, "mailing"}};

void head(std::string& out, const Family& f) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
}

// A family of one sample.
void sample(std::string& out, const Family& f, const std::string& labels, std::uint64_t value) {
    head(out, f);
    out += f.name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

std::string disk_labels(std::string_view device, std::string_view serial) {
    return "{device=\"" + label_value(device) + "\",serial=\"" + label_value(serial) + "\"}";
}

// A unit behind a controller has no block device: its smartd device names it.
std::string_view device_of(const InventoryDisk& d) { return d.device.empty() ? d.smart_dev : d.device; }

std::uint64_t wall_now() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
}

bool is_verify_file(std::string_view name) {
    if (name.substr(0, kVerifyPrefix.size()) != kVerifyPrefix)
        return false;
    name.remove_prefix(kVerifyPrefix.size());
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
        name.remove_suffix(4);
    return name.size() == 16 + 5 && name.substr(16) == ".prom" &&
           name.substr(0, 16).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string label_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t n = utf8_length(raw, i);
        if (n == 0) {
            out += kReplacement;
            i++;
            continue;
        }
        if (raw[i] == '\\')
            out += "\\\\";
        else if (raw[i] == '"')
            out += "\\\"";
        else if (raw[i] == '\n')
            out += "\\n";
        else
            out.append(raw, i, n);
        i += n;
    }
    return out;
}

std::string daemon_metrics(std::uint64_t started, const std::vector<InventoryDisk>& disks) {
    std::string out;
    sample(out, kStart, "", started);
    if (disks.empty())
        return out;
    head(out, kInfo);
    for (const InventoryDisk& d : disks) {
        out += kInfo.name;
        out += "{device=\"" + label_value(device_of(d)) + "\",serial=\"" + label_value(d.serial) + "\",model=\"" +
               label_value(d.model) + "\",firmware=\"" + label_value(d.firmware) + "\",smart_device=\"" +
               label_value(d.smart_dev) + "\"} 1\n";
    }
    auto per_disk = [&](const Family& f, auto value) {
        head(out, f);
        for (const InventoryDisk& d : disks) {
            out += f.name;
            out += disk_labels(device_of(d), d.serial);
            out += ' ';
            out += std::to_string(value(d));
            out += '\n';
        }
    };
    per_disk(kCapacity, [](const InventoryDisk& d) { return d.capacity; });
    per_disk(kSmart, [](const InventoryDisk& d) { return d.do_smart ? 1 : 0; });
    per_disk(kVerified, [](const InventoryDisk& d) { return d.do_verify ? 1 : 0; });
    return out;
}

std::string verify_metrics(std::string_view device, const DiskIdentity& id, const VerifyProgress& p) {
    const std::string labels = disk_labels(device, id.serial);
    std::string out;
    sample(out, kPosition, labels, p.offset);
    // Older state files knew no start times: rather no series than a wrong one.
    if (p.pass_started != 0)
        sample(out, kPassStarted, labels, p.pass_started);
    if (p.first_started != 0)
        sample(out, kFirstStarted, labels, p.first_started);
    sample(out, kUnreadable, labels, p.bad_blocks);
    sample(out, kSkipped, labels, p.skipped_blocks);
    if (p.last_completed != 0)
        sample(out, kLastCompleted, labels, p.last_completed);
    // Present from the start, so that every disk has the series to alert on.
    sample(out, kLastUnreadable, labels, p.last_bad_blocks);
    sample(out, kPasses, labels, p.passes);
    sample(out, kMailPending, labels, (p.pending & kPendingWarnings) != 0 ? 1 : 0);
    sample(out, kMailFailures, labels, p.mail_failures);
    sample(out, kUpdated, labels, p.updated);
    // Between passes (a pass that ran ahead rests until its week is over)
    // nothing is behind; a pass of an older state file, begun at an unknown
    // time, has no series.
    if (p.pass_started != 0 || p.offset == 0)
        sample(out, kBehind, labels, verify_behind_seconds(p, id.capacity));
    // The same passes have a deadline, once a start is known.
    if (const std::uint64_t deadline = pass_deadline(p); deadline != 0 && (p.pass_started != 0 || p.offset == 0))
        sample(out, kDeadline, labels, deadline);
    // A verifier of an older version said nothing of what it did: no series.
    if (p.activity != VerifyActivity::Unknown) {
        head(out, kActivity);
        const std::string open = labels.substr(0, labels.size() - 1);
        for (const auto& [activity, name] : kActivities) {
            out += kActivity.name;
            out += open + ",activity=\"" + std::string(name) + "\"} ";
            out += p.activity == activity ? "1\n" : "0\n";
        }
        if (p.activity != VerifyActivity::Reading && p.activity_until != 0)
            sample(out, kWaitingUntil, labels, p.activity_until);
    }
    return out;
}

std::string_view verify_activity_name(VerifyActivity activity) {
    for (const auto& [a, name] : kActivities)
        if (a == activity)
            return name;
    return {};
}

std::uint64_t verify_behind_seconds(const VerifyProgress& p, std::uint64_t capacity) {
    // A week's minutes; slice k is due k minutes into the pass.
    const std::uint64_t rate = capacity / 10080 != 0 ? capacity / 10080 : std::max<std::uint64_t>(capacity, 1);
    const std::uint64_t due = p.pass_started + (p.offset + rate - 1) / rate * 60;
    return p.pass_started != 0 && p.updated > due ? p.updated - due : 0;
}

std::string verify_metrics_name(std::string_view state_name) {
    return "skavreld-" + std::string(state_name) + ".prom";
}

// As the verifier's state (util/safefile.h): the temporary file is made
// new, or is this process's own spare, and then trades names with the live
// one, which it becomes; renaming a fresh file over the live one every
// minute would cost ext4 a write-out of its data each time. The old figures
// left under the temporary name are not read by node_exporter. The
// directory is node_exporter's, which others may write: nothing at a name
// there is written through, nor replaced unless it is a file of ours.
int write_metrics_file(const std::string& dir, const std::string& name, const std::string& text) {
    sk::Fd d(sk::safe_open_dir(dir.c_str()));
    if (!d)
        return errno;
    return sk::safe_write({d.get(), dir, name, 0644, true}, text);
}

int MetricsDir::write(const std::string& dir, const std::string& name, const std::string& text) {
    if (fd_ < 0 && (fd_ = sk::safe_open_dir(dir.c_str())) < 0)
        return errno;
    const int e = sk::safe_write({fd_, dir, name, 0644, true}, text);
    if (e != 0)
        close();
    return e;
}

void MetricsDir::close() {
    if (fd_ >= 0)
        sk::machine().close(fd_);
    fd_ = -1;
}

int remove_other_disks_metrics(const std::string& dir, const std::vector<std::string>& keep) {
    sk::Machine& m = sk::machine();
    DIR* d = m.opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    std::vector<std::string> gone;
    while (dirent* e = m.readdir(d)) {
        std::string_view name = e->d_name;
        if (!is_verify_file(name))
            continue;
        std::string_view state = name.substr(std::string_view("skavreld-").size(), 21);
        if (std::find(keep.begin(), keep.end(), state) == keep.end())
            gone.emplace_back(name);
    }
    m.closedir(d);
    int removed = 0;
    for (const std::string& name : gone)
        if (m.unlink((dir + "/" + name).c_str()) == 0)
            removed++;
    return removed;
}

namespace {
std::uint64_t daemon_started = 0;
}  // namespace

void publish_inventory(const Settings& settings, bool again) {
    const std::uint64_t now = wall_now();
    // A probe after the start keeps the daemon's start time and says nothing
    // more about a missing directory.
    if (!again || daemon_started == 0)
        daemon_started = now;
    const std::vector<InventoryDisk> disks = thing_inventory();
    const std::string& state_dir = settings.state_dir;
    StateDir sd = daemon_state_dir(settings, !again);
    int e = sd.error;
    if (sd.fd >= 0) {
        sk::Fd d(sd.fd);
        e = save_state_at(d.get(), kInventoryName, format_inventory(now, disks), false, state_dir);
    }
    if (e != 0)
        LOGMSG("publish", LOG_ERROR_LEVEL, "can't write the inventory %s/%s: %s", state_dir.c_str(), kInventoryName,
               std::strerror(e));

    const std::string& dir = settings.textfile_dir;
    if (int e = write_metrics_file(dir, kDaemonMetricsName, daemon_metrics(daemon_started, disks))) {
        if (again && (e == ENOENT || e == ENOTDIR))
            return;
        if (e == ENOENT || e == ENOTDIR)
            LOGMSG("publish", LOG_INFO_LEVEL, "no metrics directory %s: no metrics written", dir.c_str());
        else
            LOGMSG("publish", LOG_ERROR_LEVEL, "can't write metrics into %s: %s", dir.c_str(), std::strerror(e));
        return;
    }
    std::vector<std::string> keep;
    for (const InventoryDisk& d : disks)
        if (d.do_verify && !d.state.empty())
            keep.push_back(d.state);
    remove_other_disks_metrics(dir, keep);
}

void publish_verify(const Settings& settings, std::string_view state_name, std::string_view device,
                    const DiskIdentity& id, const VerifyProgress& p, MetricsDir* dir) {
    if (settings.textfile_dir.empty() || state_name.empty())
        return;
    const std::string name = verify_metrics_name(state_name);
    if (dir != nullptr)
        dir->write(settings.textfile_dir, name, verify_metrics(device, id, p));
    else
        write_metrics_file(settings.textfile_dir, name, verify_metrics(device, id, p));
}
