/*
 * Small helpers for allocation, text formatting, descriptor flags, short waits, device majors and
 * JSON output. Allocation, fcntl and the opening of /proc/devices go through machine(), while
 * select is called directly. JSON is built in two layers: JsonWriter passes keys and strings to
 * json_string, which checks their bytes with utf8_length. JsonWriter keeps its place in the
 * document between calls, so they must come in document order, with one value or container after
 * each key.
 */
#include "util/util.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>

#include "util/log.h"
#include "util/machine.h"

namespace {
constexpr char kModule[] = "util";
// Shared by all size_text calls: a result lasts only until the next call, and two in one printf
// would show the same text.
char size_buf[32];
}  // namespace

void* xalloc(std::uint64_t count) {
    void* p = sk::machine().malloc(count);
    if (p == nullptr)
        LOGMSG("xalloc", LOG_FATAL_LEVEL, "xalloc(%d) failed", static_cast<int>(static_cast<std::int32_t>(count)));
    return p;
}

char* xstrdup(const char* s) {
    std::size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(xalloc(n));
    std::memcpy(p, s, n);
    return p;
}

const char* size_text(std::uint64_t count) {
    // Units are powers of 1024, so 1536 gives "1.5 Kb".
    constexpr std::uint64_t kKb = 1ULL << 10, kMb = 1ULL << 20, kGb = 1ULL << 30, kTb = 1ULL << 40;
    double d = static_cast<double>(count);
    if (count < kKb)
        std::snprintf(size_buf, sizeof size_buf, "%d bytes", static_cast<int>(count));
    else if (count < kMb)
        std::snprintf(size_buf, sizeof size_buf, "%.1f Kb", d * 0x1p-10);
    else if (count < kGb)
        std::snprintf(size_buf, sizeof size_buf, "%.1f Mb", d * 0x1p-20);
    else if (count >= kTb)
        std::snprintf(size_buf, sizeof size_buf, "%.1f Tb", d * 0x1p-40);
    else
        std::snprintf(size_buf, sizeof size_buf, "%.1f Gb", d * 0x1p-30);
    return size_buf;
}

// Bytes outside 0x20 to 0x7E are dropped, not replaced, and a NUL ends the copy early: "a", tab,
// "b" gives "ab". A null src or a negative len gives an empty string. The caller owns the result.
char* printable_copy(const void* src, int len) {
    if (len < 0)
        len = 0;
    char* out = static_cast<char*>(xalloc(static_cast<std::uint64_t>(len) + 1));
    int n = 0;
    if (src != nullptr) {
        const auto* s = static_cast<const unsigned char*>(src);
        for (int i = 0; i < len && s[i] != 0; i++)
            if (s[i] >= 0x20 && s[i] <= 0x7E)
                out[n++] = static_cast<char>(s[i]);
    }
    out[n] = '\0';
    return out;
}

const char* none_if_null(const char* s) { return s ? s : "(none)"; }

// The flags are read first because F_SETFL sets them as a whole: O_APPEND, for one, would
// otherwise be lost.
int clear_nonblock(int fd) {
    int flags = sk::machine().fcntl(fd, F_GETFL, 0);
    return sk::machine().fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int set_nonblock(int fd) {
    int flags = sk::machine().fcntl(fd, F_GETFL, 0);
    return sk::machine().fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns the full length of src, so a result of size or more means the text was cut: "abcdef"
// with size 4 stores "abc" and returns 6. A size of 0 or less writes nothing.
std::size_t strlcpy(char* dst, const char* src, long size) {
    std::size_t len = std::strlen(src);
    if (size > 0) {
        std::size_t n = len < static_cast<std::size_t>(size - 1) ? len : static_cast<std::size_t>(size - 1);
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

int fd_readable(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // The zero timeout makes select answer at once: 1 when a read would not block (end of file
    // included), 0 when it would, -1 on error. fd must be below FD_SETSIZE.
    timeval tv{0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv);
}

int sleep_us(int usec) {
    timeval tv{0, usec};
    // 0 after the full time, -1 when a signal cuts the wait short.
    return select(0, nullptr, nullptr, nullptr, &tv);
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 0x0F];
    }
    return s;
}

void hexdump(FILE* out, const void* buf, int start, int count) {
    const auto* b = static_cast<const unsigned char*>(buf);
    int end = start + count;
    int first = start & ~15;
    int last = (end + 15) & ~15;
    for (int line = first; line < last; line += 16) {
        std::fprintf(out, "%06x:", line);
        for (int i = line; i < line + 16; i++) {
            if (i >= start && i < end)
                std::fprintf(out, " %02x", b[i]);
            else
                std::fputs("   ", out);
        }
        std::fputs("   ", out);
        for (int i = line; i < line + 16; i++) {
            if (i >= start && i < end)
                std::fputc(b[i] >= 0x21 && b[i] <= 0x7E ? b[i] : '.', out);
            else
                std::fputc(' ', out);
        }
        std::fputc('\n', out);
    }
}

MajorLookup find_major(const char* name, int deflt) {
    FILE* f = sk::machine().open_proc_devices();
    if (f == nullptr) {
        LOGMSG("lookup_major", LOG_INFO_LEVEL, "no /proc/devices guessing major of %d for %s", deflt, name);
        return {deflt, MajorSource::NoProcDevices};
    }
    char number[4] = "";
    char word[33] = "";
    long major = 0;
    // Headings are read as pairs too: "Character devices:" splits into "Cha", "racter", "dev",
    // "ices:", so the number and name lines after it stay in step.
    while (std::fscanf(f, "%3s %32s", number, word) != EOF) {
        if (std::strncmp(word, name, 32) == 0) {
            major = std::strtol(number, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    if (major != 0)
        return {static_cast<int>(major), MajorSource::Listed};
    // A name listed with no usable number is no driver to talk to either.
    LOGMSG("lookup_major", LOG_INFO_LEVEL, "no sign of %s in /proc/devices guessing major of %d", name, deflt);
    return {deflt, MajorSource::NotListed};
}

int lookup_major(const char* name, int deflt) { return find_major(name, deflt).major; }

// The length of the valid UTF-8 sequence at i, or 0 when there is none; i must be inside s. Lead
// bytes C0, C1 and F5 upward match no branch and give 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // A lower second byte would be an overlong form; after ED, one above 9F would encode a
        // surrogate.
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // Below 90 is overlong again, and after F4 anything above 8F would pass U+10FFFF.
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    // The size is tested first, so b(1) is not read past the end.
    if (i + n > s.size() || b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; k++)
        if (b(k) < 0x80 || b(k) > 0xBF)
            return 0;
    return n;
}

std::string json_string(std::string_view raw) {
    std::string out = "\"";
    out.reserve(raw.size() + 2);
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t n = utf8_length(raw, i);
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (n == 0) {
            // Each bad byte becomes one U+FFFD and the scan resumes right after it: C3 followed by
            // "(" keeps the "(".
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(raw, i, n);
        }
        i += n;
    }
    out += '"';
    return out;
}

// Runs before each key, value and opening bracket. It writes a comma unless the item is its
// container's first, then a new line indented two blanks per open level. After a key it writes
// nothing, so the value stays on the key's line; at the top level there is no separator either.
void JsonWriter::item() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty())
        return;
    if (!empty_.back())
        out_ += ',';
    empty_.back() = false;
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
}

void JsonWriter::open(char c) {
    item();
    out_ += c;
    empty_.push_back(true);
}

// Needs a container still open, as back() on an empty vector is undefined. The level is popped
// first so that the bracket lines up with its opener; an empty container closes on the same line,
// as "[]".
void JsonWriter::close(char c) {
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (!was_empty) {
        out_ += '\n';
        out_.append(2 * empty_.size(), ' ');
    }
    out_ += c;
}

void JsonWriter::key(std::string_view name) {
    item();
    out_ += json_string(name);
    out_ += ": ";
    // Spent by the next item() call, which then adds no comma or line break.
    after_key_ = true;
}

void JsonWriter::value(std::string_view s) {
    item();
    out_ += json_string(s);
}

void JsonWriter::value(std::uint64_t n) {
    item();
    out_ += std::to_string(n);
}

void JsonWriter::value(std::int64_t n) {
    item();
    out_ += std::to_string(n);
}

void JsonWriter::value(bool b) {
    item();
    out_ += b ? "true" : "false";
}

void JsonWriter::null() {
    item();
    out_ += "null";
}

// For counts where 0 means no value; a real zero needs value().
void JsonWriter::value_or_null(std::uint64_t n) {
    if (n == 0)
        null();
    else
        value(n);
}
