#pragma once

#include <cstdint>

// Controller nodes among /dev/twe0../dev/twa3 at which at least one unit was found.
extern std::int32_t tw_count;

enum TwPathKind : int { TW_PATH_SD, TW_PATH_TWE, TW_PATH_TWA };

std::int32_t tw_probe_units(const char* path, TwPathKind kind);
// scsi_smart: SCSI disks get smartd lines by their SMART (see Thing_from_scsi).
void scan(bool scsi_smart = false);

// The number of a sysfs link target whose last component is prefix followed by
// digits ("../../nvme3" with "nvme": 3), or -1.
int sysfs_instance(const char* target, const char* prefix);
// The controller node /dev/nvme<N> that smartd is to be given for the namespace
// node /dev/<disk>: the namespace's own controller when sysfs shows one; under
// native multipath, where <disk> numbers the subsystem, the first of the
// subsystem's controllers whose node opens (any of them when none does);
// fallback when sysfs cannot tell.
int nvme_controller_of(const char* disk, int fallback);
