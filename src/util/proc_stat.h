// What tells one process from another that later gets its pid: its start
// time, field 22 of /proc/PID/stat (clock ticks after boot).
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>

// The start time in the text of a /proc/PID/stat; 0 when the text is not one.
// The command name (field 2) may hold blanks and parentheses: the fields
// after it are counted from its last ')'.
std::uint64_t stat_start_time(std::string_view text);

// pid's start time, read through the machine seam; 0 when it can't be read
// (no such process, /proc hidden).
std::uint64_t process_start_time(pid_t pid);
