// Where a verifier's pass stands, and what it has met and mailed, kept in one
// small file per disk: a restart carries on instead of starting the disk
// over, and the status command, the metrics and the mails read the same.
//
// The file is text: a magic line, then one "key value" line per field in a
// fixed order. Texts the device said (model, serial, unique ids) and the
// device path are kept as hex of their bytes, so that nothing a device said
// is ever parsed as text. Version 1 files (model, serial, capacity, offset,
// bad_blocks, bad_runs), version 2 files (no outbox, no process start
// time) and version 3 files (no activity) are still read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disk/thing.h"
#include "util/settings.h"

struct DiskIdentity {
    std::string model;
    std::string serial;
    std::uint64_t capacity = 0;
    // What else tells this disk from its twins: namespace id and global ids of
    // an NVMe namespace, VPD serial and designators of a SCSI disk. Empty for
    // ATA disks, whose serial is their own (and whose file name is unchanged).
    std::string unique{};
    bool operator==(const DiskIdentity&) const = default;
};

// One run of unreadable blocks: the first block and how many, in logical
// blocks of the device.
struct BlockRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const BlockRange&) const = default;
};

// Ranges kept per pass; the rest are only counted (bad_runs).
inline constexpr std::size_t kStateRanges = 16;

// What was mailed; bits of VerifyProgress::mailed. A bit is set when the
// warning is taken on (told, or pending in the outbox below): whoever sets
// it owns the telling.
enum MailedBits : std::uint32_t {
    kMailedUnreadable = 1,  // this pass's first unreadable blocks
    kMailedGone = 2,        // the disk went away: reported (cleared when it is seen again)
};

// The outbox: warnings taken on that the mail system has not accepted yet;
// bits of VerifyProgress::pending. A warning stays here until the transport
// exits 0, across restarts and reboots.
enum PendingBits : std::uint32_t {
    kPendingUnreadable = 1,     // this pass's first unreadable blocks
    kPendingGone = 2,           // the disk went away
    kPendingPassCompleted = 4,  // the last completed pass and what it met
    // Not a warning: the completed pass's first-blocks warning never went
    // out (it was pending when the pass completed); its mail says so.
    kPendingUnreadableLost = 8,
    kPendingWarnings = kPendingUnreadable | kPendingGone | kPendingPassCompleted,
};

// What a verifier was doing when it saved; VerifyProgress::activity.
enum class VerifyActivity : std::uint32_t {
    Unknown = 0,      // a file of an older version
    Reading = 1,      // reading its pass, at the schedule or ahead of it
    WaitingIdle = 2,  // ahead of its week, waiting for the disk to go idle or for its place in the week (until)
    Resting = 3,      // its pass completed early; the next one is due at until
    Turn = 4,         // waiting its turn among verifiers started together; first read at until
    Mailing = 5,      // its disk went away; it stays to retry a pending warning, next attempt at until
};

struct VerifyProgress {
    std::uint64_t offset = 0;      // where the next slice starts
    std::uint64_t bad_blocks = 0;  // unreadable blocks met so far this pass
    std::uint64_t bad_runs = 0;    // unreadable ranges met so far this pass
    // --- version 2
    std::uint64_t next_block = 0;      // first block not yet counted (slices share edge blocks)
    std::uint64_t skipped_blocks = 0;  // blocks of bad areas passed over unread this pass
    std::vector<BlockRange> ranges{};  // the first kStateRanges ranges of this pass
    std::uint64_t pass_started = 0;    // wall-clock seconds; 0: unknown
    std::uint64_t first_started = 0;   // start of this disk's first pass here
    std::uint64_t last_completed = 0;  // end of the last completed pass; 0: none yet
    std::uint64_t last_bad_blocks = 0;
    std::uint64_t last_skipped_blocks = 0;
    std::uint64_t passes = 0;       // completed passes
    std::uint32_t mailed = 0;       // MailedBits
    std::uint32_t block_size = 0;   // logical block size; 0: unknown
    std::string device{};           // block device the verifier reads
    std::int64_t pid = 0;           // verifier that wrote the file
    std::uint64_t updated = 0;      // wall-clock seconds of the write
    // --- version 3
    std::uint32_t pending = 0;           // PendingBits
    std::uint64_t mail_tries = 0;        // failed attempts at what is pending now
    std::uint64_t next_mail = 0;         // wall-clock seconds of the next attempt; 0: none planned
    std::uint64_t mail_failures = 0;     // failed attempts of this verifier's disk, ever
    std::uint64_t last_bad_runs = 0;     // of the last completed pass, for its mail
    std::vector<BlockRange> last_ranges{};
    std::uint64_t last_pass_started = 0;
    // The verifier's start time (field 22 of /proc/PID/stat, clock ticks
    // since boot): a pid alive with another start time is someone else. 0: unknown.
    std::uint64_t started = 0;
    // --- version 4
    VerifyActivity activity = VerifyActivity::Unknown;
    std::uint64_t activity_until = 0;  // wall-clock seconds; 0: none
    // Completed passes whose completed-pass warning still waits for the
    // mail system while a later pass's figures have taken the last_ fields:
    // what the pending warning tells beside them. 0: none.
    std::uint64_t held_passes = 0;
    std::uint64_t held_bad_blocks = 0;      // of all of them
    std::uint64_t held_bad_runs = 0;
    std::uint64_t held_skipped_blocks = 0;
    std::vector<BlockRange> held_ranges{};  // of the first of them
    std::uint64_t held_pass_started = 0;    // the first's start
    std::uint64_t held_completed = 0;       // the last's end
    bool operator==(const VerifyProgress&) const = default;
};

// Between passes the verifier pauses this long.
inline constexpr std::uint64_t kPassPauseSeconds = 120;
// When the pass after the last completed one is due, in wall-clock seconds:
// a week and the pause after the last one started (a pass that read ahead
// of its week rests until then); 0 when that start is not known.
inline std::uint64_t next_pass_due(const VerifyProgress& p) {
    return p.last_pass_started == 0 ? 0 : p.last_pass_started + 10080 * 60 + kPassPauseSeconds;
}
// When the pass under way (at rest: the next pass) completes on its
// schedule, a week after it starts, in wall-clock seconds; 0 while no start
// is known. A pass that reads ahead completes before; the alerts and the
// status measure lateness against this, not against the last completion.
inline std::uint64_t pass_deadline(const VerifyProgress& p) {
    constexpr std::uint64_t kWeek = 10080 * 60;
    if (p.pass_started != 0)
        return p.pass_started + kWeek;
    const std::uint64_t due = next_pass_due(p);
    return due == 0 ? 0 : due + kWeek;
}


// The identity a disk's state is kept under. False when it keeps none:
// without a serial number (or with an empty unique id, which says the disk
// has none to trust) two disks could share one identity; and for a twin
// (Thing::twin), which another disk of the machine shares its identity with.
bool verify_identity(const Thing& thing, DiskIdentity& id);

// The longest texts a state keeps. A disk says at most 40 bytes of model
// and 20 of serial number, a device path the scan makes is at most 32; the
// longest unique id is a SCSI disk's: "serial=" and 251 unprintable VPD
// bytes in hex, a blank, "eui64=" and a 247-byte designator in hex, 1,010
// bytes. An identity beyond these keeps no state (verify_identity); a
// longer device path is written empty.
inline constexpr std::size_t kStateTextMax = 256;     // model, serial, device
inline constexpr std::size_t kStateUniqueMax = 1024;  // unique
// The longest state file there is; anything longer is not one. A real
// disk's largest (the longest texts a disk gives, three lists of 16 ranges
// and every count as long as its blocks allow) is 4,912 bytes, more than
// 4 KiB; the writer's largest, every text at its bound above and every
// number at 20 digits, is 6,552.
inline constexpr std::size_t kStateMax = 8192;

// "disk-" and 16 hex digits of a hash of the identity: never a path.
std::string state_file_name(const DiskIdentity& id);

// Always the newest version; of ranges and last_ranges only the first
// kStateRanges, which is all a file holds.
std::string format_state(const DiskIdentity& id, const VerifyProgress& p);

enum class StateCheck {
    Ok,
    Damaged,       // not a state file, or not a whole one
    OtherDisk,     // written for a disk of another model, serial, capacity or unique ids
    OffsetBeyond,  // offset not below the capacity
};

// Checks text against the disk; fills p only when the answer is Ok. Places
// and counts beyond the disk's blocks are Damaged.
StateCheck parse_state(std::string_view text, const DiskIdentity& id, VerifyProgress& p);
// For readers that do not know the disk beforehand (status, metrics): fills
// id and p when the text is a whole state file of either version whose
// offset, places and counts fit the disk it names.
bool parse_state_any(std::string_view text, DiskIdentity& id, VerifyProgress& p);

// File operations through the machine seam. Each returns 0 or an errno.
// load: text receives at most kStateMax + 1 bytes of a regular file (a
// symbolic link or a FIFO is not read); a missing file is ENOENT.
int load_state_file(const std::string& path, std::string& text);
// save: as sk::safe_write writes (util/safefile.h): a new path.tmp renamed
// over path; with swap (path is the file of this process's last save) the
// two names are exchanged so that path.tmp keeps the state before and is
// rewritten next time. The file and then the directory are flushed before
// it returns: after a power cut the name holds this state or the one before,
// whole. dir and its parents are created when missing.
int save_state_file(const std::string& dir, const std::string& path, const std::string& text, bool swap);

// The state directory, made (0755) when missing and opened once; trusted
// only when it belongs to the user the process runs as (root in the
// service) and no one else may write into it, since a planted state could
// make a disk skip most of a pass. The files are then reached relative to it.
struct StateDir {
    int fd = -1;                     // -1: not opened
    int error = 0;                   // the errno of what failed
    const char* refused = nullptr;   // or why it is not trusted
};
StateDir open_state_dir(const std::string& dir);
// The state directory as the daemon and its probe use it: a directory
// refused is said once per start of the daemon (fresh: the start's first
// look). The caller closes d.fd.
StateDir daemon_state_dir(const Settings& settings, bool fresh = false);
// load_state_file and save_state_file on a name in a directory opened so.
int load_state_at(int dir_fd, const std::string& name, std::string& text);
// dir names the directory in a refusal's line.
int save_state_at(int dir_fd, const std::string& name, const std::string& text, bool swap,
                  const std::string& dir = {});

// ---- the inventory: every disk the daemon found at its last probe, written
// by the daemon into the state directory as "inventory", read by the status
// command and by the next probe (to tell which disks went away).
struct InventoryDisk {
    std::string device;     // block device; empty for a unit behind a 3ware controller
    std::string smart_dev;  // as smartd is given it
    std::string model;
    std::string serial;
    std::string firmware;
    std::uint64_t capacity = 0;
    int do_smart = 0;
    int do_verify = 0;
    std::string state;  // its state file's name; empty: it keeps none
    // Why smartd watches a SCSI disk or not, when its SMART decided; empty for
    // every other disk (and then not written).
    std::string smart_note{};
    bool operator==(const InventoryDisk&) const = default;
};
inline constexpr char kInventoryName[] = "inventory";
inline constexpr std::size_t kInventoryMax = 1 << 20;
std::string format_inventory(std::uint64_t written, const std::vector<InventoryDisk>& disks);
// False for anything that is not a whole inventory.
bool parse_inventory(std::string_view text, std::uint64_t& written, std::vector<InventoryDisk>& disks);

// The name of the state file the verifier of t keeps; empty when it keeps
// none (no serial number, no capacity, or no identity to trust).
std::string thing_state_name(const Thing& t);
// The inventory as the daemon found it: every record of thing_list.
std::vector<InventoryDisk> thing_inventory();
