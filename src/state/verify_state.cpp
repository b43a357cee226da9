/*
 * Turns a disk's verify progress and the daemon's inventory into text and back, and opens, reads
 * and writes the state directory that holds them. A disk's identity gives the state file its name,
 * as a hash, and is also written inside it, so that a file is matched to its disk by more than its
 * name. Reading is strict and all or nothing: the parsers fill local values and hand them out
 * after the last check. The writer gives version 4 of the state, while the reader takes versions 1
 * to 4.
 */
#include "state/verify_state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <iterator>
#include <utility>

#include "util/fd.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/safefile.h"

namespace {

constexpr char kModule[] = "verify_state";
constexpr std::string_view kMagic1 = "skavreld verify state 1";
constexpr std::string_view kMagic2 = "skavreld verify state 2";
constexpr std::string_view kMagic3 = "skavreld verify state 3";
constexpr std::string_view kMagic4 = "skavreld verify state 4";
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr char kHex[] = "0123456789abcdef";

// Takes the hash so far, so that several pieces can be hashed one after another as if joined.
// State file names come from it: a change here would leave existing states unfound.
constexpr std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

// Two digits a byte, so "AB" becomes "4142". In hex, a blank or line feed in a model or serial
// cannot break the line format.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

bool unhex(std::string_view hex, std::string& out) {
    if (hex.size() % 2)
        return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v;
        // The end is compared as well, since from_chars stops quietly at the first character it
        // cannot use: "4g" would otherwise pass as 4.
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec != std::errc() || end != hex.data() + i + 2 || hex[i] == '+' || hex[i] == '-')
            return false;
        out += static_cast<char>(v);
    }
    return true;
}

// Twenty digits are as many as the largest 64-bit value has; a twenty-digit number above it is
// refused by from_chars as out of range. No sign, blank or trailing text is taken.
bool decimal(std::string_view text, std::uint64_t& v) {
    if (text.empty() || text.size() > 20 || text[0] < '0' || text[0] > '9')
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size();
}

// Takes "key value\n" off the front of text; false if the next line is not that.
bool field(std::string_view& text, std::string_view key, std::string_view& value) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos)
        return false;
    std::string_view line = text.substr(0, nl);
    // The line is gone from text even if its key turns out wrong, so a caller cannot try another
    // key after false.
    text.remove_prefix(nl + 1);
    // The blank must be there but the value may be empty: an empty model is written as "model "
    // and read back as such.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ')
        return false;
    value = line.substr(key.size() + 1);
    return true;
}

}  // namespace

bool verify_identity(const Thing& thing, DiskIdentity& id) {
    // A twin keeps no state: another path is not verified, and look-alikes
    // would share one file.
    if (thing.twin != TwinKind::Alone)
        return false;
    // A null unique id is accepted and kept as an empty one, but an id that is there and empty
    // leaves the disk without an identity, as do a missing serial and a zero capacity.
    if (thing.serial == nullptr || thing.serial[0] == '\0' || thing.capacity == 0 ||
        (thing.unique_id != nullptr && thing.unique_id[0] == '\0'))
        return false;
    // Texts no disk gives would not fit the file.
    if (std::strlen(thing.serial) > kStateTextMax ||
        (thing.model != nullptr && std::strlen(thing.model) > kStateTextMax) ||
        (thing.unique_id != nullptr && std::strlen(thing.unique_id) > kStateUniqueMax))
        return false;
    id = {thing.model ? thing.model : "", thing.serial, thing.capacity, thing.unique_id ? thing.unique_id : ""};
    return true;
}

std::string state_file_name(const DiskIdentity& id) {
    std::uint64_t h = fnv1a(kFnvBasis, id.model);
    // The NUL keeps the fields apart: without it, model "AB" with serial "C" would hash like model
    // "A" with serial "BC". The length is given because a view made from the pointer alone would
    // end before the NUL.
    h = fnv1a(h, std::string_view("\0", 1));
    h = fnv1a(h, id.serial);
    h = fnv1a(h, std::string_view("\0", 1));
    h = fnv1a(h, std::to_string(id.capacity));
    // Without unique ids the name is the one earlier versions gave the disk.
    if (!id.unique.empty()) {
        h = fnv1a(h, std::string_view("\0", 1));
        h = fnv1a(h, id.unique);
    }
    char name[32];
    // The name is 21 characters, "disk-" and 16 lower-case hex digits, zero-padded;
    // parse_inventory accepts no other form.
    std::snprintf(name, sizeof name, "disk-%016llx", static_cast<unsigned long long>(h));
    return name;
}

namespace {

// Ranges 5 to 7 and 20 give "5+3,20+1". What goes beyond kStateRanges is left out, because
// parse_ranges refuses a longer list and with it the whole file.
std::string ranges_text(const std::vector<BlockRange>& ranges) {
    if (ranges.empty())
        return "-";
    std::string s;
    for (std::size_t i = 0; i < ranges.size() && i < kStateRanges; i++) {
        const BlockRange& r = ranges[i];
        if (i != 0)
            s += ',';
        s += std::to_string(r.first) + "+" + std::to_string(r.count);
    }
    return s;
}

// The opposite of ranges_text. On false, out may hold the ranges read so far, which is why
// parse_fields passes it a local value.
bool parse_ranges(std::string_view text, std::vector<BlockRange>& out) {
    out.clear();
    if (text == "-")
        return true;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view one = text.substr(0, comma);
        std::size_t plus = one.find('+');
        BlockRange r;
        // The size is checked before the push, so exactly kStateRanges ranges still pass.
        if (plus == std::string_view::npos || !decimal(one.substr(0, plus), r.first) ||
            !decimal(one.substr(plus + 1), r.count) || r.count == 0 || out.size() == kStateRanges)
            return false;
        out.push_back(r);
        if (comma == std::string_view::npos)
            return true;
        // After a trailing comma the text is empty here; the next round finds no plus in it and
        // refuses the list.
        text.remove_prefix(comma + 1);
    }
}

bool decimal32(std::string_view text, std::uint32_t& v) {
    std::uint64_t w;
    if (!decimal(text, w) || w > UINT32_MAX)
        return false;
    v = static_cast<std::uint32_t>(w);
    return true;
}

// The disk's blocks; where the block size is not known, the smallest
// there is (512) bounds them.
std::uint64_t blocks_of(const DiskIdentity& id, const VerifyProgress& p) {
    const std::uint64_t size = p.block_size != 0 ? p.block_size : 512;
    // Rounded up by a separate remainder test, since adding size - 1 first could overflow. A
    // capacity of 1000 with blocks of 512 gives 1 + 1 = 2.
    return id.capacity / size + (id.capacity % size != 0);
}

bool ranges_fit(const std::vector<BlockRange>& ranges, std::uint64_t blocks) {
    // first is tested first, so that blocks - first cannot wrap, and the sum first + count, which
    // could, is not formed. On 100 blocks 98+2 fits and 98+3 does not.
    return std::all_of(ranges.begin(), ranges.end(),
                       [blocks](const BlockRange& r) { return r.first < blocks && r.count <= blocks - r.first; });
}

// Every place and count inside the disk: a file that says otherwise was
// not written for it (or by this code), whatever its identity says.
bool fits_disk(const DiskIdentity& id, const VerifyProgress& p) {
    const std::uint64_t blocks = blocks_of(id, p);
    if (!ranges_fit(p.ranges, blocks))
        return false;
    // Texts longer than any disk gives are not written, so not read either.
    if (id.model.size() > kStateTextMax || id.serial.size() > kStateTextMax || id.unique.size() > kStateUniqueMax ||
        p.device.size() > kStateTextMax)
        return false;
    // next_block may equal blocks, the place just past the last block; a range may not start
    // there.
    return p.next_block <= blocks && p.bad_blocks <= blocks && p.bad_runs <= blocks &&
           p.skipped_blocks <= blocks && p.last_bad_blocks <= blocks && p.last_skipped_blocks <= blocks;
}

// The held passes' ranges inside the disk, their counts at most as many
// passes over it.
bool held_fits_disk(const DiskIdentity& id, const VerifyProgress& p) {
    const std::uint64_t blocks = blocks_of(id, p);
    if (!ranges_fit(p.held_ranges, blocks))
        return false;
    // The bound is capped where the product would overflow, instead of wrapping to a small number.
    // Three held passes over 1000 blocks allow counts up to 3000; no held passes allow only 0.
    const std::uint64_t most = p.held_passes != 0 && blocks > UINT64_MAX / p.held_passes ? UINT64_MAX : blocks * p.held_passes;
    return p.held_bad_blocks <= most && p.held_bad_runs <= most && p.held_skipped_blocks <= most;
}

// Reads a whole file of either version into id and p.
bool parse_fields(std::string_view text, DiskIdentity& id, VerifyProgress& p) {
    if (text.size() > kStateMax)
        return false;
    int version;
    // The line feed is part of the comparison, so that a "state 10" is not taken for version 1.
    if (text.substr(0, kMagic1.size() + 1) == std::string(kMagic1) + "\n")
        version = 1;
    else if (text.substr(0, kMagic2.size() + 1) == std::string(kMagic2) + "\n")
        version = 2;
    else if (text.substr(0, kMagic3.size() + 1) == std::string(kMagic3) + "\n")
        version = 3;
    else if (text.substr(0, kMagic4.size() + 1) == std::string(kMagic4) + "\n")
        version = 4;
    else
        return false;
    text.remove_prefix(kMagic1.size() + 1);  // every magic line is as long
    std::string_view v[38];
    DiskIdentity gid;
    VerifyProgress got;
    // A version 1 file gives six fields; the rest of the progress, and the unique id, keep their
    // defaults. With no block size known, fits_disk counts blocks of 512.
    if (version == 1) {
        if (!field(text, "model", v[0]) || !field(text, "serial", v[1]) || !field(text, "capacity", v[2]) ||
            !field(text, "offset", v[3]) || !field(text, "bad_blocks", v[4]) || !field(text, "bad_runs", v[5]) ||
            !text.empty() || !unhex(v[0], gid.model) || !unhex(v[1], gid.serial) || !decimal(v[2], gid.capacity) ||
            !decimal(v[3], got.offset) || !decimal(v[4], got.bad_blocks) || !decimal(v[5], got.bad_runs) ||
            !fits_disk(gid, got))
            return false;
        id = gid;
        p = got;
        return true;
    }
    // The position in this list is both the line's place in the file and its index in v. A new key
    // goes at the end, with a new version and the old count kept for the version before; one put
    // in between would make older files unreadable.
    static constexpr std::string_view kKeys[] = {
        "model",   "serial",         "capacity",       "unique",         "device",      "pid",
        "updated", "block_size",     "offset",         "next_block",     "bad_blocks",  "bad_runs",
        "skipped_blocks", "ranges",  "pass_started",   "first_started",  "last_completed",
        "last_bad_blocks", "last_skipped_blocks", "passes", "mailed",
        // version 3
        "pending", "mail_tries", "next_mail", "mail_failures", "last_bad_runs", "last_ranges",
        "last_pass_started", "started",
        // version 4
        "activity", "activity_until", "held_passes", "held_bad_blocks", "held_bad_runs", "held_skipped_blocks",
        "held_ranges", "held_pass_started", "held_completed"};
    static_assert(std::size(kKeys) == std::size(v));
    constexpr std::size_t kKeys2 = 21;
    constexpr std::size_t kKeys3 = 29;
    // A file of an older version holds the front part of the list: 21 keys in version 2, 29 in
    // version 3, all 38 in version 4.
    const std::size_t keys = version == 2 ? kKeys2 : version == 3 ? kKeys3 : std::size(kKeys);
    for (std::size_t i = 0; i < keys; i++)
        if (!field(text, kKeys[i], v[i]))
            return false;
    std::uint64_t pid;
    // The order matters at the end: fits_disk needs the capacity and block size that the tests
    // before it have filled in. text must be empty by now, so a file with lines after its last key
    // is refused.
    if (!text.empty() || !unhex(v[0], gid.model) || !unhex(v[1], gid.serial) || !decimal(v[2], gid.capacity) ||
        !unhex(v[3], gid.unique) || !unhex(v[4], got.device) || !decimal(v[5], pid) || pid > INT32_MAX ||
        !decimal(v[6], got.updated) || !decimal32(v[7], got.block_size) || !decimal(v[8], got.offset) ||
        !decimal(v[9], got.next_block) || !decimal(v[10], got.bad_blocks) || !decimal(v[11], got.bad_runs) ||
        !decimal(v[12], got.skipped_blocks) || !parse_ranges(v[13], got.ranges) ||
        !decimal(v[14], got.pass_started) || !decimal(v[15], got.first_started) ||
        !decimal(v[16], got.last_completed) || !decimal(v[17], got.last_bad_blocks) ||
        !decimal(v[18], got.last_skipped_blocks) || !decimal(v[19], got.passes) || !decimal32(v[20], got.mailed) ||
        !fits_disk(gid, got))
        return false;
    // Fields that the file's version does not have keep their defaults, so an older state loads
    // with no warning marked by them.
    if (version >= 3 &&
        (!decimal32(v[21], got.pending) || !decimal(v[22], got.mail_tries) || !decimal(v[23], got.next_mail) ||
         !decimal(v[24], got.mail_failures) || !decimal(v[25], got.last_bad_runs) ||
         !parse_ranges(v[26], got.last_ranges) || !decimal(v[27], got.last_pass_started) ||
         !decimal(v[28], got.started)))
        return false;
    std::uint32_t activity = 0;
    if (version >= 4 && (!decimal32(v[29], activity) || !decimal(v[30], got.activity_until) ||
                         !decimal(v[31], got.held_passes) || !decimal(v[32], got.held_bad_blocks) ||
                         !decimal(v[33], got.held_bad_runs) || !decimal(v[34], got.held_skipped_blocks) ||
                         !parse_ranges(v[35], got.held_ranges) || !decimal(v[36], got.held_pass_started) ||
                         !decimal(v[37], got.held_completed) || !held_fits_disk(gid, got)))
        return false;
    // What a newer verifier may do that this one does not know is Unknown.
    constexpr auto kLast = static_cast<std::uint32_t>(VerifyActivity::Mailing);
    got.activity = activity <= kLast ? static_cast<VerifyActivity>(activity) : VerifyActivity::Unknown;
    got.pid = static_cast<std::int64_t>(pid);
    id = gid;
    p = got;
    return true;
}

}  // namespace

// Lines must come in the order and under the names of kKeys in parse_fields, which reads them by
// position. A line added here needs its key there, or the file just written is refused at the next
// start.
std::string format_state(const DiskIdentity& id, const VerifyProgress& p) {
    auto num = [](std::uint64_t n) { return std::to_string(n); };
    std::string s(kMagic4);
    s += "\nmodel " + hex_of(id.model);
    s += "\nserial " + hex_of(id.serial);
    s += "\ncapacity " + num(id.capacity);
    s += "\nunique " + hex_of(id.unique);
    // A device name over the limit is written as empty, because fits_disk would refuse the whole
    // file for it.
    s += "\ndevice " + hex_of(p.device.size() <= kStateTextMax ? std::string_view(p.device) : std::string_view());
    // decimal reads no sign, so a pid that is not positive is stored as 0.
    s += "\npid " + num(p.pid > 0 ? static_cast<std::uint64_t>(p.pid) : 0);
    s += "\nupdated " + num(p.updated);
    s += "\nblock_size " + num(p.block_size);
    s += "\noffset " + num(p.offset);
    s += "\nnext_block " + num(p.next_block);
    s += "\nbad_blocks " + num(p.bad_blocks);
    s += "\nbad_runs " + num(p.bad_runs);
    s += "\nskipped_blocks " + num(p.skipped_blocks);
    s += "\nranges " + ranges_text(p.ranges);
    s += "\npass_started " + num(p.pass_started);
    s += "\nfirst_started " + num(p.first_started);
    s += "\nlast_completed " + num(p.last_completed);
    s += "\nlast_bad_blocks " + num(p.last_bad_blocks);
    s += "\nlast_skipped_blocks " + num(p.last_skipped_blocks);
    s += "\npasses " + num(p.passes);
    s += "\nmailed " + num(p.mailed);
    s += "\npending " + num(p.pending);
    s += "\nmail_tries " + num(p.mail_tries);
    s += "\nnext_mail " + num(p.next_mail);
    s += "\nmail_failures " + num(p.mail_failures);
    s += "\nlast_bad_runs " + num(p.last_bad_runs);
    s += "\nlast_ranges " + ranges_text(p.last_ranges);
    s += "\nlast_pass_started " + num(p.last_pass_started);
    s += "\nstarted " + num(p.started);
    s += "\nactivity " + num(static_cast<std::uint32_t>(p.activity));
    s += "\nactivity_until " + num(p.activity_until);
    s += "\nheld_passes " + num(p.held_passes);
    s += "\nheld_bad_blocks " + num(p.held_bad_blocks);
    s += "\nheld_bad_runs " + num(p.held_bad_runs);
    s += "\nheld_skipped_blocks " + num(p.held_skipped_blocks);
    s += "\nheld_ranges " + ranges_text(p.held_ranges);
    s += "\nheld_pass_started " + num(p.held_pass_started);
    s += "\nheld_completed " + num(p.held_completed);
    // Each line above begins with the feed that ends the one before; this one ends the last,
    // without which field would not find it.
    s += "\n";
    return s;
}

// Damage is told first, then another disk, then an offset out of range. p is written on Ok alone,
// so a caller can pass the progress it holds and keep it on failure, as GoneOutbox::attempt does.
StateCheck parse_state(std::string_view text, const DiskIdentity& id, VerifyProgress& p) {
    DiskIdentity got_id;
    VerifyProgress got;
    if (!parse_fields(text, got_id, got))
        return StateCheck::Damaged;
    // A version 1 file knew no unique ids: it is this disk's only where it has none.
    if (got_id.model != id.model || got_id.serial != id.serial || got_id.capacity != id.capacity ||
        got_id.unique != id.unique)
        return StateCheck::OtherDisk;
    // An offset equal to the capacity is refused too: with a capacity of 1000, 0 to 999 pass.
    if (got.offset >= id.capacity)
        return StateCheck::OffsetBeyond;
    p = got;
    return StateCheck::Ok;
}

// For a caller that does not know whose file it reads: the identity comes out of the file and
// proves nothing about its name. GoneOutbox::resume therefore compares state_file_name(id) with
// the name it opened.
bool parse_state_any(std::string_view text, DiskIdentity& id, VerifyProgress& p) {
    DiskIdentity got_id;
    VerifyProgress got;
    if (!parse_fields(text, got_id, got) || got.offset >= got_id.capacity)
        return false;
    id = got_id;
    p = got;
    return true;
}

namespace {

constexpr std::string_view kInventoryMagic = "skavreld inventory 1";

// The fields of an inventory line are split at blanks, so an empty one needs a mark of its own;
// "-" cannot be mistaken for hex.
std::string hex_or_dash(std::string_view s) { return s.empty() ? "-" : hex_of(s); }

bool unhex_or_dash(std::string_view s, std::string& out) {
    if (s == "-") {
        out.clear();
        return true;
    }
    // An empty field is not the writer's mark for an empty text, so it counts as damage.
    return !s.empty() && unhex(s, out);
}

}  // namespace

// One line a disk. The state name goes in as it is, since it holds no blank, while texts that come
// from the disk or the system go in as hex.
std::string format_inventory(std::uint64_t written, const std::vector<InventoryDisk>& disks) {
    std::string s(kInventoryMagic);
    s += "\nwritten " + std::to_string(written) + "\n";
    for (const InventoryDisk& d : disks) {
        s += "disk " + hex_or_dash(d.device) + " " + hex_or_dash(d.smart_dev) + " " + hex_or_dash(d.model) + " " +
             hex_or_dash(d.serial) + " " + hex_or_dash(d.firmware) + " " + std::to_string(d.capacity) + " " +
             (d.do_smart ? "1" : "0") + " " + (d.do_verify ? "1" : "0") + " " + (d.state.empty() ? "-" : d.state) +
             (d.smart_note.empty() ? "" : " " + hex_of(d.smart_note)) + "\n";
    }
    return s;
}

bool parse_inventory(std::string_view text, std::uint64_t& written, std::vector<InventoryDisk>& disks) {
    if (text.size() > kInventoryMax || text.substr(0, kInventoryMagic.size() + 1) != std::string(kInventoryMagic) + "\n")
        return false;
    text.remove_prefix(kInventoryMagic.size() + 1);
    std::string_view w;
    std::uint64_t got_written;
    if (!field(text, "written", w) || !decimal(w, got_written))
        return false;
    std::vector<InventoryDisk> got;
    while (!text.empty()) {
        std::string_view line;
        if (!field(text, "disk", line))
            return false;
        // Nine fields, and a tenth (the SMART note) only where there is one.
        std::string_view part[10];
        std::size_t parts = 0;
        // Stops after ten parts; anything left in line then is an eleventh field and refuses the
        // file below.
        for (; parts < 10 && !line.empty(); parts++) {
            std::size_t sp = line.find(' ');
            part[parts] = line.substr(0, sp);
            line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
            // A blank at the very end would announce a field that is not there. Two blanks in a
            // row give an empty part instead, which the checks of the single fields refuse.
            if (sp != std::string_view::npos && line.empty())
                return false;
        }
        if (!line.empty() || parts < 9)
            return false;
        InventoryDisk d;
        if (!unhex_or_dash(part[0], d.device) || !unhex_or_dash(part[1], d.smart_dev) ||
            !unhex_or_dash(part[2], d.model) || !unhex_or_dash(part[3], d.serial) ||
            !unhex_or_dash(part[4], d.firmware) || !decimal(part[5], d.capacity) ||
            (part[6] != "0" && part[6] != "1") || (part[7] != "0" && part[7] != "1"))
            return false;
        d.do_smart = part[6] == "1";
        d.do_verify = part[7] == "1";
        if (part[8] != "-") {
            // Only a name this code gives: never a path.
            if (part[8].size() != 21 || part[8].substr(0, 5) != "disk-" ||
                part[8].find_first_not_of("0123456789abcdef", 5) != std::string_view::npos)
                return false;
            d.state = part[8];
        }
        // The writer leaves an empty note out altogether, so "-" in tenth place is refused.
        if (parts == 10 && (part[9] == "-" || !unhex_or_dash(part[9], d.smart_note)))
            return false;
        got.push_back(std::move(d));
    }
    // Both outputs are set only now, so a file damaged in its last line leaves the caller's list
    // as it was.
    written = got_written;
    disks = std::move(got);
    return true;
}

namespace {
// Whether the refusal has been logged. Attempts at mail open the directory again and again, and
// would otherwise repeat the message each time; fresh lets it be said once more.
bool state_dir_refusal_said = false;
}  // namespace

// Where fd is not negative the caller owns it and must close it. Only a refusal is logged here; a
// failure to open is left in error for the caller.
StateDir daemon_state_dir(const Settings& settings, bool fresh) {
    if (fresh)
        state_dir_refusal_said = false;
    StateDir d = open_state_dir(settings.state_dir);
    if (d.refused != nullptr && !state_dir_refusal_said) {
        state_dir_refusal_said = true;
        LOGMSG("daemon_state_dir", LOG_ERROR_LEVEL,
               "ignoring state directory %s: %s: no inventory or state is read or written there",
               settings.state_dir.c_str(), d.refused);
    }
    return d;
}

// A return of 0 does not prove that there is a state: text may be empty, which parse_state reports
// as Damaged.
int load_state_at(int dir_fd, const std::string& name, std::string& text) {
    int e = sk::safe_read(dir_fd, name, kStateMax, text);
    // What is not a regular file (a FIFO, a device) holds no state; it is not read.
    if (e == EINVAL) {
        text.clear();
        return 0;
    }
    return e;
}

int load_state_file(const std::string& path, std::string& text) { return load_state_at(AT_FDCWD, path, text); }

namespace {

// mkdir -p, from the first missing component.
int make_dirs(const std::string& dir) {
    sk::Machine& m = sk::machine();
    // Starts at 1 so that the slash of an absolute path does not yield an empty name. "/var/lib/x"
    // makes "/var", "/var/lib" and "/var/lib/x" in turn; an empty dir makes nothing.
    for (std::size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        // EEXIST also comes for a plain file in the way; opening the directory afterwards reports
        // that.
        if (m.mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

}  // namespace

// Trading the two names and rewriting the older file next time keeps the
// blocks allocated. Every save is flushed, the file and then the directory:
// a power cut must leave a whole state (the one before or this one), never
// an empty or torn file, and a warning saved as sent must stay sent. The
// price is two flushes a slice, a minute apart (bench/state_save_bench).
int save_state_at(int dir_fd, const std::string& name, const std::string& text, bool swap, const std::string& dir) {
    return sk::safe_write({dir_fd, dir, name, 0644, swap, true}, text);
}

// Splits path at its last slash and saves through a descriptor of the directory: "a/b/disk-1" is
// saved as "disk-1" in "a/b", and a bare name in ".". dir is what gets created when that directory
// is missing, so it should be the one path lies in.
int save_state_file(const std::string& dir, const std::string& path, const std::string& text, bool swap) {
    const std::size_t slash = path.rfind('/');
    const std::string in = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    int fd = sk::safe_open_dir(in.c_str());
    // Opening is tried first, so directories are made only when there is none; any other error
    // goes back to the caller as it is.
    if (fd < 0 && errno == ENOENT) {
        if (int e = make_dirs(dir); e != 0)
            return e;
        fd = sk::safe_open_dir(in.c_str());
    }
    if (fd < 0)
        return errno;
    sk::Fd d(fd);
    return save_state_at(d.get(), name, text, swap, in);
}

// Ends with fd open, or with it closed and the reason in error (an errno) or refused (a text). A
// missing directory is created first and then judged like one that was there.
StateDir open_state_dir(const std::string& dir) {
    sk::Machine& m = sk::machine();
    StateDir d;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = m.open(dir.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if ((d.error = make_dirs(dir)) != 0)
            return d;
        fd = m.open(dir.c_str(), flags);
    }
    if (fd < 0) {
        d.error = errno;
        return d;
    }
    // What was opened is judged, not the path, which may change meanwhile.
    struct stat st;
    if (m.fstat(fd, &st) != 0) {
        // Copied at once, before the close below can change errno.
        d.error = errno;
    } else {
        // The effective user is the one whose rights apply to the files. The owner is judged
        // before the mode, so a directory that fails both is reported for its owner; of a user's
        // own directories, mode 0755 passes and 0775 is refused.
        const uid_t self = m.geteuid();
        if (st.st_uid != self)
            d.refused = self == 0 ? "not owned by root" : "not owned by this user";
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            d.refused = "writable by group or others";
    }
    // Closed here because a caller that finds fd negative has nothing to close.
    if (d.error != 0 || d.refused != nullptr) {
        m.close(fd);
        return d;
    }
    d.fd = fd;
    return d;
}

// Empty where the disk keeps no state, twins included, so mark_twins has to run before this for
// look-alikes to get no name.
std::string thing_state_name(const Thing& t) {
    DiskIdentity id;
    if (t.block_dev == nullptr || !verify_identity(t, id))
        return "";
    return state_file_name(id);
}

// Copies the thing list into values of its own, with null texts as empty ones. A reason for not
// being watched comes before the note for a skippable disk, and with neither the note is empty and
// left out of the file.
std::vector<InventoryDisk> thing_inventory() {
    std::vector<InventoryDisk> disks;
    auto str = [](const char* s) { return std::string(s ? s : ""); };
    for (Thing* t = thing_first(); t; t = thing_next(t))
        disks.push_back({str(t->block_dev), str(t->smart_dev), str(t->model), str(t->serial), str(t->firmware),
                         t->capacity, t->do_smart ? 1 : 0, t->do_verify ? 1 : 0, thing_state_name(*t),
                         t->smart_why ? "not watched by smartd: " + str(t->smart_why)
                         : t->smart_skippable ? "watched by smartd as " + str(t->smart_dev) + ": its SMART is on"
                                              : ""});
    return disks;
}
