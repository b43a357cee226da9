// One log line per call: "module:line(label):message\n", to the system log
// or to standard output.
#pragma once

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
