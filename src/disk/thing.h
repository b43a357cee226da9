#pragma once

#include <cstdint>

#include "gobject/gobject.h"
#include "transport/lowdev.h"

// What comparing the identities of the machine's disks made of one
// (state/twins.h): alone in its identity, another path to a logical unit
// verified through an earlier path, or one of disks that look alike without
// being shown to be one unit, which keeps no state.
enum class TwinKind : std::int32_t { Alone = 0, OtherPath, LookAlike };

struct Thing {
    GObject obj;
    char* block_dev;
    char* smart_dev;
    char* vendor;
    char* model;
    char* serial;
    char* firmware;
    std::uint64_t capacity;
    std::int32_t do_smart;
    std::int32_t do_verify;
    // What tells this disk from its twins for the verifier's state, beyond
    // model, serial and capacity: null for ATA disks (their serial is their
    // own); for an NVMe namespace its id and global ids; for a SCSI disk its
    // VPD serial and designators, or "" when it has none to trust (then it
    // keeps no state).
    char* unique_id;
    TwinKind twin;
    // SCSI disks, when smartd is to watch them: why smartd gets no line for this
    // one (null when it gets one, or was not asked), and whether its line may be
    // skipped by smartd without the whole configuration being refused.
    char* smart_why;
    std::int32_t smart_skippable;
};

// All discovered disks, in discovery order; null until the first Thing_add.
extern GObjectList* thing_list;

// watch_smart: the disk's SMART decides its smartd line (off: no line, as ever).
Thing* Thing_from_scsi(const char* path, bool watch_smart = false);
Thing* Thing_from_ata(const char* path);
Thing* Thing_from_ata_dev(LowDev* dev);
// An NVMe namespace at path on controller /dev/nvme<controller>; smartd is given
// the controller, so do_smart is the caller's to choose (one line per controller).
Thing* Thing_from_nvme(const char* path, std::int32_t controller, std::int32_t do_smart);
void Thing_destroy(GObject* object);
void Thing_print(Thing* thing);
void Thing_add(Thing* thing);
void Thing_print_all();

// Walk thing_list (a missing list is empty): for (Thing* t = thing_first(); t; t = thing_next(t))
Thing* thing_first();
Thing* thing_next(Thing* thing);
