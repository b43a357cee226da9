// Disks that arrive or leave while the daemon stays in the foreground.
//
// udev asks systemd to reload the service when a whole disk appears or goes
// (data/60-skavreld.rules); the reload is a SIGHUP. The daemon gathers a
// burst of them, then probes the machine again in-process: verifiers of the
// disks still there carry on untouched, those of disks gone or changed are
// stopped, new disks get their inventory line and a verifier, and smartd is
// restarted on the configuration written afresh.
#pragma once

#include <sys/types.h>

#include "disk/thing.h"
#include "util/settings.h"

// What a probe asks of the run sequence, which owns the configuration and
// the monitor programs.
struct ProbeActions {
    void (*write_config)();    // smartd.conf from thing_list
    void (*start_monitors)();  // smartd, and quelmon for each 3ware controller
};

// A request gathers the ones that follow until none came for this long...
inline constexpr int kProbeQuietSeconds = 5;
// ...but the probe runs at most this long after the first.
inline constexpr int kProbeLatestSeconds = 20;
// How long a stopped verifier or monitor gets to end before SIGKILL.
inline constexpr int kStopWaitSeconds = 10;

// The foreground daemon keeps its children: it reaps each one (smartd too,
// which detaches and comes back to it as its subreaper), and its SIGCHLD
// handler cuts sleeps short.
void hotplug_keep_children();
// Catches SIGHUP from now on: a request to probe again.
void hotplug_arm();
// The verifier forked for disk, a record of thing_list.
void hotplug_track_verifier(Thing* disk, pid_t pid);
// The foreground daemon's rest: one-hour sleeps, and a probe after each
// burst of requests. Children are reaped at each wake; a verifier that ended
// while its disk stayed starts again at the next probe, or after a back-off
// of 1, 5, 15, then 60 minutes.
[[noreturn]] void hotplug_sleep(const ProbeActions& actions, const Settings& settings);
// A verified disk the probe found gone while its verifier still ran: one
// line, and it is marked in the disk's state as reported, so that neither a
// later probe nor its verifier reports it again.
void report_disk_gone(const Settings& settings, const Thing& disk);
// Forgets the verifiers and the requests (a new run in the same process).
void hotplug_reset();
