// Small shared helpers of the util module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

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
