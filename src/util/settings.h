// What the daemon decides at start and hands down to the modules that keep
// files and send warnings: where under its prefix it keeps them, and whom it
// warns from which host. The daemon builds it once from its command line;
// skavreld-status builds its own from its own.
#pragma once

#include <string>
#include <string_view>

// The prefix a plain build runs with when no -p is given.
inline constexpr char kDefaultPrefix[] = "/usr/local";
// Where the verifiers keep their state and the daemon its inventory.
inline constexpr char kStateDir[] = "/var/lib/skavreld";
// node_exporter's textfile collector directory; the package links it to
// node_exporter's own.
inline constexpr char kTextfileDir[] = "/var/lib/prometheus/node-exporter";

struct Settings {
    std::string state_dir;     // empty: no state is read or kept
    std::string textfile_dir;  // empty: no metrics are written
    std::string recipients;    // the comma-separated address list
    std::string host;          // the host name the mails give
    bool scsi_smart = false;   // SCSI disks get smartd lines by their SMART
};

// The settings of a run under prefix.
inline Settings settings_for(std::string_view prefix, std::string_view recipients, std::string_view host) {
    return {std::string(prefix) + kStateDir, std::string(prefix) + kTextfileDir, std::string(recipients),
            std::string(host)};
}
