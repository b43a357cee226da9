#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "util/proc_stat.h"

namespace {

// Field 22 counted from the last ')': a command name may hold blanks and
// parentheses of its own.
TEST(ProcStat, TheStartTimeIsFieldTwentyTwo) {
    const std::string rest = " S 1 2 3 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 987654 1234567 300\n";
    EXPECT_EQ(stat_start_time("4242 (skavreld)" + rest), 987654u);
    EXPECT_EQ(stat_start_time("4242 (a) b) 1 2 3 (c)" + rest), 987654u);
    EXPECT_EQ(stat_start_time("4242 (skavreld) S 1 2 3"), 0u) << "cut short";
    EXPECT_EQ(stat_start_time("no name here"), 0u);
    EXPECT_EQ(stat_start_time("4242 (x) S 1 2 3 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 98x7 1\n"), 0u);
}

// On the real kernel: this process has a start time, and it stays the same.
TEST(ProcStat, ThisProcessHasAStartTime) {
    const std::uint64_t t = process_start_time(::getpid());
    EXPECT_NE(t, 0u);
    EXPECT_EQ(process_start_time(::getpid()), t);
    EXPECT_EQ(process_start_time(0), 0u);
}

}  // namespace
