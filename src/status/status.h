// skavreld-status: for every disk the daemon found, whether its verifier
// runs and where its pass stands, read from the inventory and the
// verifiers' state files (the same the metrics and a resumed pass come from).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/verify_state.h"

// A verifier is taken as running while its pid is alive and it wrote its
// state within this many seconds: it writes at least once a minute whatever
// it does (reading, waiting for an idle disk, resting, waiting its turn,
// retrying a mail), so one alive and silent longer is stalled.
inline constexpr std::uint64_t kStatusFreshSeconds = 600;

// Replaced: the pid is alive, but with another start time than the
// verifier's: another process has it now (after a reboot, most often).
enum class VerifierRun { Running, Stalled, Ended, Unknown, Replaced };

// pid_alive: kill(pid, 0) found it (or found it and was refused).
// pid_started: the start time of the process that has the pid now (field 22
// of /proc/PID/stat); 0 when it could not be read, and then the pid alone counts.
VerifierRun verifier_run(const VerifyProgress& p, std::uint64_t now, bool pid_alive, std::uint64_t pid_started = 0);

// When the current pass will end at the rate so far (pauses and restarts
// included): the start plus the time so far scaled to the whole disk; 0 when
// it cannot be told yet.
std::uint64_t pass_expected_end(const DiskIdentity& id, const VerifyProgress& p);

// The lines about one disk's pass, after its heading line.
std::string pass_text(const DiskIdentity& id, const VerifyProgress& p, VerifierRun run);

// Everything the command prints for the state under prefix (the daemon's
// -p), read through the machine seam, at wall-clock time now. The text goes
// to out, complaints to err; returns the exit status: 0 when every file
// there was could be read.
// only: one disk's lines alone, named by its device as shown ("/dev/sda",
// or "sda"; a unit behind a controller by its smartd device); a disk not
// there is an error.
int status_report(const std::string& prefix, std::uint64_t now, std::string& out, std::string& err,
                  std::string_view only = {});

// The same as one JSON object (the schema is in skavreld-status(8)), host
// being the host name it gives.
int status_json(const std::string& prefix, std::uint64_t now, std::string_view host, std::string& out,
                std::string& err, std::string_view only = {});

// default_prefix: the -p taken when none is given; the installed program's
// is the prefix its service runs the daemon with.
int status_main(int argc, char** argv, const char* default_prefix);
