// Prometheus metrics in node_exporter's textfile format: one file by the
// daemon (the inventory and its start), one per verified disk by its
// verifier, all in the textfile collector's directory under the prefix.
//
// node_exporter reads every name there that ends in ".prom", follows
// symbolic links, and drops samples of a family split over several files
// unless each file carries the same HELP and TYPE: every family here has
// one HELP and TYPE text, and a file is written whole under a name that does
// not end in ".prom", then renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/verify_state.h"


inline constexpr char kDaemonMetricsName[] = "skavreld.prom";

// A label value as the exposition format wants it: valid UTF-8 (each
// invalid byte becomes U+FFFD), with backslash, double quote and line feed
// escaped.
std::string label_value(std::string_view raw);

// The daemon's file: its start and every disk of the inventory.
std::string daemon_metrics(std::uint64_t started, const std::vector<InventoryDisk>& disks);
// A verifier's file: where its disk's pass stands, what the verifier is
// doing and until when, and by when the pass completes on its schedule.
std::string verify_metrics(std::string_view device, const DiskIdentity& id, const VerifyProgress& p);
// The name of an activity, as skavreld_verify_activity's label and
// skavreld-status --json give it; empty for Unknown.
std::string_view verify_activity_name(VerifyActivity activity);
// Seconds the pass stood behind its week when it was saved: past the time
// its position was due (slice k, k minutes after the start); 0 when on time.
std::uint64_t verify_behind_seconds(const VerifyProgress& p, std::uint64_t capacity);
// "skavreld-<state file name>.prom".
std::string verify_metrics_name(std::string_view state_name);


// Writes dir/name through dir/name.tmp, mode 0644, which then trades names
// with dir/name (so that dir/name.tmp keeps the figures before), as
// sk::safe_write does. Returns 0 or an errno (ENOENT: no such directory,
// EPERM: what is at dir/name is not a file of ours).
int write_metrics_file(const std::string& dir, const std::string& name, const std::string& text);
// Removes the verifiers' files in dir (and their temporary files) except
// those of the state names in keep. Returns how many it removed.
int remove_other_disks_metrics(const std::string& dir, const std::vector<std::string>& keep);


// The daemon, at start outside list mode: writes the inventory file into
// the state directory, its metrics, and removes the files of disks that are
// no longer there (or no longer verified). again: after a probe of the
// running daemon, which keeps its start time.
void publish_inventory(const Settings& settings, bool again = false);
// node_exporter's directory as a verifier writes into it after every save:
// opened at the first write and kept, so that a write does not look the
// path up again (10,080 writes a pass). Closed after a failed write and at
// the end of each pass, so that a directory made or replaced meanwhile is
// found again.
class MetricsDir {
public:
    MetricsDir() = default;
    MetricsDir(const MetricsDir&) = delete;
    MetricsDir& operator=(const MetricsDir&) = delete;
    ~MetricsDir() { close(); }
    // As write_metrics_file.
    int write(const std::string& dir, const std::string& name, const std::string& text);
    void close();

private:
    int fd_ = -1;
};

// A verifier, after each save of its state: rewrites its disk's file,
// through dir when given (kept open between saves). Silent: the daemon has
// said already when there is no directory.
void publish_verify(const Settings& settings, std::string_view state_name, std::string_view device,
                    const DiskIdentity& id, const VerifyProgress& p, MetricsDir* dir = nullptr);
