/*
 * Keeps the progress of a disk's verify pass as a short text record, one file per disk. The file
 * name is a hash of model, serial and capacity, and the record repeats all three in full, so
 * parse_state still notices another disk's record when names collide. Saving writes text such as
 * format_state builds; loading returns raw text, which parse_state has to judge before its numbers
 * are used. File calls go through sk::machine() and report 0 or an errno value.
 */
#include "verify/verify_state.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>

#include "util/fd.h"
#include "util/machine.h"

namespace {

constexpr std::string_view kMagic = "skavreld verify state 1";
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr char kHex[] = "0123456789abcdef";

// h carries the hash so far, so hashing "ab" and then "c" gives the same result as hashing "abc"
// at once.
constexpr std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

// As hex, a newline or space in a model name cannot break the line format: "A 1" becomes "412031".
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// On false, out may hold the bytes decoded before the bad pair.
bool unhex(std::string_view hex, std::string& out) {
    if (hex.size() % 2)
        return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        // The end test catches half-valid pairs: "4g" parses as 4 but stops one character early.
        if (ec != std::errc() || end != hex.data() + i + 2 || hex[i] == '+' || hex[i] == '-')
            return false;
        out += static_cast<char>(v);
    }
    return true;
}

bool decimal(std::string_view text, std::uint64_t& v) {
    // The largest 64-bit value has 20 digits; a 20-digit number above it passes here and fails in
    // from_chars.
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
    // The line is consumed even when its key turns out wrong, so a failed call cannot be retried
    // with another key.
    text.remove_prefix(nl + 1);
    // The length test comes first because it makes line[key.size()] a valid index. An empty value
    // passes, as the space still follows the key.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ')
        return false;
    value = line.substr(key.size() + 1);
    return true;
}

}  // namespace

std::string state_file_name(const DiskIdentity& id) {
    std::uint64_t h = fnv1a(kFnvBasis, id.model);
    // The zero byte keeps the fields apart: without it "ab" + "c" and "a" + "bc" would hash alike.
    // The explicit length is needed, since a plain "\0" converts to an empty view.
    h = fnv1a(h, std::string_view("\0", 1));
    h = fnv1a(h, id.serial);
    h = fnv1a(h, std::string_view("\0", 1));
    h = fnv1a(h, std::to_string(id.capacity));
    char name[32];
    std::snprintf(name, sizeof name, "disk-%016llx", static_cast<unsigned long long>(h));
    return name;
}

// Keys and their order must match the field() calls in parse_state, which accepts no other order.
std::string format_state(const DiskIdentity& id, const VerifyProgress& p) {
    std::string s(kMagic);
    s += "\nmodel " + hex_of(id.model);
    s += "\nserial " + hex_of(id.serial);
    s += "\ncapacity " + std::to_string(id.capacity);
    s += "\noffset " + std::to_string(p.offset);
    s += "\nbad_blocks " + std::to_string(p.bad_blocks);
    s += "\nbad_runs " + std::to_string(p.bad_runs);
    s += "\n";
    return s;
}

// p is written only on Ok; any other result leaves the caller's progress as it was.
StateCheck parse_state(std::string_view text, const DiskIdentity& id, VerifyProgress& p) {
    if (text.size() > kStateMax || text.substr(0, kMagic.size()) != kMagic || text.size() == kMagic.size() ||
        text[kMagic.size()] != '\n')
        return StateCheck::Damaged;
    text.remove_prefix(kMagic.size() + 1);
    std::string_view model_hex, serial_hex, capacity_text, offset_text, blocks_text, runs_text;
    std::string model, serial;
    VerifyProgress got;
    std::uint64_t capacity;
    // The fields are taken in order, then text must be empty, so trailing bytes also count as
    // damage.
    if (!field(text, "model", model_hex) || !field(text, "serial", serial_hex) ||
        !field(text, "capacity", capacity_text) || !field(text, "offset", offset_text) ||
        !field(text, "bad_blocks", blocks_text) || !field(text, "bad_runs", runs_text) || !text.empty() ||
        !unhex(model_hex, model) || !unhex(serial_hex, serial) || !decimal(capacity_text, capacity) ||
        !decimal(offset_text, got.offset) || !decimal(blocks_text, got.bad_blocks) ||
        !decimal(runs_text, got.bad_runs))
        return StateCheck::Damaged;
    if (model != id.model || serial != id.serial || capacity != id.capacity)
        return StateCheck::OtherDisk;
    // With a capacity of 1000, offset 999 is accepted and 1000 is not.
    if (got.offset >= id.capacity)
        return StateCheck::OffsetBeyond;
    p = got;
    return StateCheck::Ok;
}

int load_state_file(const std::string& path, std::string& text) {
    sk::Machine& m = sk::machine();
    // Whatever sits at the path is only read, never followed or waited on.
    sk::Fd fd(m.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno;
    // The one byte beyond kStateMax lets an oversized file show: reading stops there, and
    // parse_state rejects the length.
    std::array<char, kStateMax + 1> buf;
    text.clear();
    while (text.size() < buf.size()) {
        ssize_t n = m.read(fd.get(), buf.data(), buf.size() - text.size());
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// mkdir -p, from the first missing component.
int make_dirs(const std::string& dir) {
    sk::Machine& m = sk::machine();
    // Starting at 1 skips the leading slash: "/a/b" tries "/a", then "/a/b".
    for (std::size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (m.mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// Written from the start and cut to length, never truncated to nothing
// first: after a swap it is the state of a minute ago, whose blocks are
// already allocated. Whatever else sits there is neither followed nor
// waited on.
int write_file(const std::string& path, const std::string& text) {
    sk::Machine& m = sk::machine();
    sk::Fd fd(m.open_mode(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd)
        return errno;
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = m.write(fd.get(), text.data() + done, text.size() - done);
        // A write of 0 bytes sets no errno, so it is reported as EIO instead of looping forever.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the tail of a longer older record, which parse_state would otherwise reject as
    // damage.
    if (m.ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
        return errno;
    return 0;
}

}  // namespace

// A fresh file renamed over the old one would cost ext4 a write-out of its
// data at every save (its guard for replace-by-rename); trading the two
// names and rewriting the older file next time does not.
int save_state_file(const std::string& dir, const std::string& path, const std::string& text, bool swap) {
    const std::string tmp = path + ".tmp";
    int e = write_file(tmp, text);
    // With O_CREAT, ENOENT points to a missing directory, so the directories are made and the
    // write is tried once more.
    if (e == ENOENT) {
        if ((e = make_dirs(dir)) != 0)
            return e;
        e = write_file(tmp, text);
    }
    if (e != 0)
        return e;
    sk::Machine& m = sk::machine();
    // After an exchange, tmp holds the previous record for the next save to overwrite. On a first
    // save there is no file at path to trade with, so the plain rename below takes over.
    if (swap && m.rename_exchange(tmp.c_str(), path.c_str()) == 0)
        return 0;
    if (m.rename(tmp.c_str(), path.c_str()) != 0)
        return errno;
    return 0;
}
