// One log line per call: "module:line(label):message\n", to the journal
// (when journald runs), the system log or standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string>

enum LogLevel : int {
    LOG_INFO_LEVEL = 0,   // progress, inventory, what list mode would do
    LOG_FATAL_LEVEL = 1,  // the line is written, then the process aborts
    LOG_ERROR_LEVEL = 3,  // a failure the caller handles
};

extern int use_syslog;

void set_use_syslog(int value);

void logmsg(const char* module, int line, const char* label, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Each source file defines `static constexpr char kModule[]` with its module name.
#define LOGMSG(label, level, ...) logmsg(kModule, __LINE__, (label), (level), __VA_ARGS__)

// In the journal, lines about one disk carry its device, serial number and
// model as fields (SKAVRELD_DEVICE, SKAVRELD_SERIAL, SKAVRELD_MODEL). A
// verifier sets its disk once for the rest of the process; null or empty
// texts leave their field out.
void log_set_disk(const char* device, const char* serial, const char* model);
void log_clear_disk();

struct LogDisk {
    std::string device;
    std::string serial;
    std::string model;
};

// The disk of the lines inside a scope; the one before comes back after it.
class LogDiskScope {
public:
    LogDiskScope(const char* device, const char* serial, const char* model);
    ~LogDiskScope();
    LogDiskScope(const LogDiskScope&) = delete;
    LogDiskScope& operator=(const LogDiskScope&) = delete;

private:
    LogDisk saved_;
};

// The first unreadable block that the next line is about (SKAVRELD_BLOCK);
// only that line carries it.
void log_next_block(std::uint64_t block);

// The journal MESSAGE_ID of each key event, found by the line's format.
// The catalog data/skavreld.catalog explains each id.
struct LogMessageId {
    const char* format;
    const char* id;  // 32 lowercase hex digits
};
std::span<const LogMessageId> log_message_ids();
// The id for a format, compared by its text; null when it has none.
const char* log_message_id(const char* format);

// The line that tells a warning could not be mailed: what, device, why.
inline constexpr char kMailFailedFormat[] = "can't mail %s warning about %s: %s";
// The line that tells a warning went out after the mail system had refused
// it: what, device, how many times.
inline constexpr char kMailedAfterFormat[] = "mailed %s warning about %s after %llu failed attempts";
