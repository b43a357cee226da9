// Where a verifier's pass stands, kept in one small file per disk so that a
// restart of the daemon carries on instead of starting the disk over.
//
// The file is text: a magic line, then one "key value" line each for the
// disk's model and serial (hex of their bytes, so that nothing the device
// said is ever parsed as text), its capacity, the offset of the next slice
// and the unreadable blocks and ranges met so far this pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct DiskIdentity {
    std::string model;
    std::string serial;
    std::uint64_t capacity = 0;
};

struct VerifyProgress {
    std::uint64_t offset = 0;      // where the next slice starts
    std::uint64_t bad_blocks = 0;  // unreadable blocks met so far this pass
    std::uint64_t bad_runs = 0;    // unreadable ranges met so far this pass
    bool operator==(const VerifyProgress&) const = default;
};

// The longest state file there is; anything longer is not one.
inline constexpr std::size_t kStateMax = 512;

// "disk-" and 16 hex digits of a hash of the identity: never a path.
std::string state_file_name(const DiskIdentity& id);

std::string format_state(const DiskIdentity& id, const VerifyProgress& p);

enum class StateCheck {
    Ok,
    Damaged,       // not a state file, or not a whole one
    OtherDisk,     // written for a disk of another model, serial or capacity
    OffsetBeyond,  // offset not below the capacity
};

// Checks text against the disk; fills p only when the answer is Ok.
StateCheck parse_state(std::string_view text, const DiskIdentity& id, VerifyProgress& p);

// File operations through the machine seam. Each returns 0 or an errno.
// load: text receives at most kStateMax + 1 bytes; a missing file is ENOENT.
int load_state_file(const std::string& path, std::string& text);
// save: written to path.tmp, then renamed over path; or, with swap (path is
// the file of this process's last save), the two names are exchanged so that
// path.tmp keeps the state before, falling back to the rename where the file
// system cannot exchange. dir and its parents are created when missing.
int save_state_file(const std::string& dir, const std::string& path, const std::string& text, bool swap);
