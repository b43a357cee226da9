#include "discovery/scan.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <sys/sysmacros.h>

#include "disk/thing.h"
#include "transport/twarelow.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/util.h"

std::int32_t tw_count = 0;

namespace {

constexpr char kModule[] = "scan";
constexpr int kTwPorts = 12;
constexpr int kTwControllers = 4;
constexpr int kDefaultTwMajor = 254;

struct TwPath {
    LowDev* (*open)(const char* path, std::int32_t port);
    std::int32_t do_smart;
};

// Indexed by TwPathKind. Units seen through a SCSI disk name are listed but
// not monitored: smartd reaches them through the controller node.
constexpr TwPath kTwPaths[] = {
    {TWARE_open_sd, 0},
    {TWARE_open_twe, 1},
    {TWARE_open_9k, 1},
};
static_assert(TW_PATH_SD == 0 && TW_PATH_TWE == 1 && TW_PATH_TWA == 2);

// Creates /dev/<family>0../dev/<family>3 (an existing node is left as it is)
// and counts the nodes behind which a unit answers.
void discover_controllers(const char* family, TwPathKind kind) {
    MajorLookup found = find_major(family, kDefaultTwMajor);
    int major = found.major;
    for (int n = 0; n < kTwControllers; n++) {
        char path[16];
        std::snprintf(path, sizeof path, "/dev/%s%d", family, n);
        sk::machine().mknod(path, S_IFCHR | 0600, makedev(static_cast<unsigned>(major), static_cast<unsigned>(n)));
        // Without the family's driver the guessed major belongs to some other
        // driver, which must not be sent 3ware pass-through requests.
        if (found.source == MajorSource::NotListed)
            continue;
        if (tw_probe_units(path, kind) != 0)
            tw_count++;
    }
}

// Controller instances looked for among a subsystem's entries.
constexpr int kNVMeControllerInstances = 256;

// The target of a sysfs link, or "" when there is none.
std::string sysfs_link(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = sk::machine().readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

int sysfs_instance(const char* target, const char* prefix) {
    const char* slash = std::strrchr(target, '/');
    const char* name = slash ? slash + 1 : target;
    const std::size_t len = std::strlen(prefix);
    if (std::strncmp(name, prefix, len) != 0)
        return -1;
    const char* digits = name + len;
    const std::size_t n = std::strlen(digits);
    if (n == 0 || n > 9 || std::strspn(digits, "0123456789") != n)
        return -1;
    return std::atoi(digits);
}

int nvme_controller_of(const char* disk, int fallback) {
    const std::string device = std::string("/sys/block/") + disk + "/device";
    const std::string target = sysfs_link(device);
    if (target.empty())
        return fallback;
    if (int controller = sysfs_instance(target.c_str(), "nvme"); controller >= 0)
        return controller;
    if (sysfs_instance(target.c_str(), "nvme-subsys") < 0)
        return fallback;
    // The subsystem lists its controllers as links named after them; one that
    // is resetting or gone refuses its node.
    int member = -1;
    for (int k = 0; k < kNVMeControllerInstances; k++) {
        const std::string name = "nvme" + std::to_string(k);
        if (sysfs_link(device + "/" + name).empty())
            continue;
        if (member < 0)
            member = k;
        sk::Fd fd(sk::machine().open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK));
        if (fd)
            return k;
    }
    return member >= 0 ? member : fallback;
}

// A node that stops opening part way through a walk ends the walk; the units
// already found stay listed and are counted.
std::int32_t tw_probe_units(const char* path, TwPathKind kind) {
    const TwPath& how = kTwPaths[kind];
    std::int32_t units = 0;
    for (int port = 0; port < kTwPorts; port++) {
        LowDev* dev = how.open(path, port);
        if (dev == nullptr)
            break;
        Thing* t = Thing_from_ata_dev(dev);
        if (t == nullptr)
            continue;
        char smart[1024];
        std::snprintf(smart, sizeof smart, "%s -d 3ware,%d", path, port);
        t->do_verify = 0;
        t->do_smart = how.do_smart;
        t->block_dev = nullptr;
        t->smart_dev = xstrdup(smart);
        Thing_add(t);
        units++;
    }
    return units;
}

void scan(bool scsi_smart) {
    tw_count = 0;
    std::int32_t sd_with_units = 0;
    char name[32];

    for (char letter = 'a'; letter <= 't'; letter++) {
        std::snprintf(name, sizeof name, "/dev/hd%c", letter);
        if (Thing* t = Thing_from_ata(name))
            Thing_add(t);
    }

    auto probe_sd = [&sd_with_units, scsi_smart](const char* sd) {
        // SATA disks answer IDENTIFY through libata; they are ATA disks, not SCSI.
        if (Thing* t = Thing_from_ata(sd)) {
            Thing_add(t);
            return;
        }
        if (Thing* t = Thing_from_scsi(sd, scsi_smart))
            Thing_add(t);
        if (tw_probe_units(sd, TW_PATH_SD) != 0)
            sd_with_units++;
    };
    for (char letter = 'a'; letter <= 'z'; letter++) {
        std::snprintf(name, sizeof name, "/dev/sd%c", letter);
        probe_sd(name);
    }
    // The kernel goes on with two letters after the 26th disk.
    for (char first = 'a'; first <= 'z'; first++)
        for (char second = 'a'; second <= 'z'; second++) {
            std::snprintf(name, sizeof name, "/dev/sd%c%c", first, second);
            probe_sd(name);
        }

    discover_controllers("twe", TW_PATH_TWE);
    discover_controllers("twa", TW_PATH_TWA);

    constexpr int kNVMeControllers = 32;
    constexpr int kNVMeNamespaces = 32;
    // Namespace ids may be sparse, so every name is tried; a missing one costs a
    // failed open. smartd watches the controller: one line for the first
    // namespace found on it.
    std::vector<int> watched;
    for (int x = 0; x < kNVMeControllers; x++) {
        for (int ns = 1; ns <= kNVMeNamespaces; ns++) {
            std::snprintf(name, sizeof name, "/dev/nvme%dn%d", x, ns);
            const int controller = nvme_controller_of(name + 5, x);
            const bool first = std::find(watched.begin(), watched.end(), controller) == watched.end();
            if (Thing* t = Thing_from_nvme(name, controller, first ? 1 : 0)) {
                Thing_add(t);
                if (first)
                    watched.push_back(controller);
            }
        }
    }

    if (sd_with_units != 0 && tw_count == 0)
        LOGMSG("scan", LOG_FATAL_LEVEL, "Found units on 3ware controller but no 3ware controller");
}
