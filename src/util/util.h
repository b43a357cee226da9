// Small shared helpers of the util module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// malloc that never returns null: failure is a fatal log line.
void* xalloc(std::uint64_t count);

// Human-readable size ("1023 bytes", "74.5 Gb"); one static buffer, overwritten by each call.
const char* size_text(std::uint64_t count);

// Heap copy of at most len bytes of src, stopping at a NUL, keeping only 0x20..0x7E.
// A null src gives an empty string. Free with free().
char* printable_copy(const void* src, int len);

const char* none_if_null(const char* s);

int clear_nonblock(int fd);
int set_nonblock(int fd);

// BSD strlcpy: returns strlen(src); a size <= 0 writes nothing.
std::size_t strlcpy(char* dst, const char* src, long size);

int fd_readable(int fd);
int sleep_us(int usec);
void hexdump(FILE* out, const void* buf, int start, int count);
// Two lower-case hex digits a byte.
std::string hex_text(std::span<const std::uint8_t> bytes);

// Major number the kernel lists for name in /proc/devices, or deflt.
int lookup_major(const char* name, int deflt);

// Where the number of find_major came from. NotListed: /proc/devices was read
// and names no such driver, so nothing of it can answer at any major number.
enum class MajorSource { Listed, NotListed, NoProcDevices };
struct MajorLookup {
    int major;
    MajorSource source;
};
// lookup_major, with its log lines, telling also where the number came from.
MajorLookup find_major(const char* name, int deflt);

// strdup that never returns null.
char* xstrdup(const char* s);

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i);

// A JSON string, quotes included, of bytes a device may have said: valid
// UTF-8 whatever they hold (each invalid byte becomes U+FFFD), with quote,
// backslash and the control characters (DEL too) escaped.
std::string json_string(std::string_view raw);

// A JSON text written in order, two spaces an indent level: it keeps the
// commas and the nesting, the caller the order of what goes in.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The member's name; its value comes next.
    void key(std::string_view name);
    void value(std::string_view s);
    void value(const char* s) { value(std::string_view(s)); }
    void value(std::uint64_t n);
    void value(std::int64_t n);
    void value(bool b);
    void null();
    // A number, or null when it is 0 (a time or a pid not known).
    void value_or_null(std::uint64_t n);

private:
    void open(char c);
    void close(char c);
    void item();  // before a value or a key: its comma and indent
    std::string& out_;
    std::vector<bool> empty_{};  // per open level: nothing in it yet
    bool after_key_ = false;
};
