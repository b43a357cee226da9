// One disk, one state; one state, one disk. The state file's name is a hash
// of the identity, so two disks of the machine with one identity would
// resume each other's place. Before verifiers start, the identities of the
// disks to be verified are compared: paths to one logical unit (equal
// identity with a logical unit's designator in it) are verified once,
// through the first path; disks that are equal without that proof keep no
// state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "disk/thing.h"
#include "state/verify_state.h"

// One disk as the comparison sees it.
struct TwinDisk {
    std::string device;
    DiskIdentity id;
    bool compared = false;  // to be verified, with an identity to keep state under
};

// What became of one disk. first: the disk verified for the unit of another
// path, or the first of a disk's look-alikes (itself, for that first one).
struct TwinVerdict {
    TwinKind kind = TwinKind::Alone;
    std::size_t first = 0;
    bool operator==(const TwinVerdict&) const = default;
};

// Whether the unique id names the logical unit itself: a SCSI designator
// (NAA, EUI-64, UUID, SCSI name) from the device identification page, or an
// NVMe namespace's global id (NGUID, EUI64). A unit serial number alone does
// not: it repeats across hosts and across the disks of some enclosures.
bool names_logical_unit(const std::string& unique_id);

// The verdict for each disk, in list order. Pure.
std::vector<TwinVerdict> find_twins(const std::vector<TwinDisk>& disks);

// A line to log about a group of twins: for OtherPath, device is the path
// verified and others the paths not verified; for LookAlike, device keeps
// no state and others are its look-alikes.
struct TwinLine {
    TwinKind kind = TwinKind::Alone;
    std::string device;
    std::string others;  // "a", "a and b", "a, b and c"
    std::size_t count = 0;  // of others
    std::string serial, model;
    bool operator==(const TwinLine&) const = default;
};

// Compares the disks of thing_list: another path gets do_verify 0 and twin
// OtherPath, each look-alike twin LookAlike (verified, keeping no state).
// Returns the lines that say so, to be logged (log_twins) after the inventory.
std::vector<TwinLine> mark_twins();
void log_twins(const std::vector<TwinLine>& lines);
