/*
 * Checks the text of a log line, its length limit and where it goes: standard output while
 * use_syslog is 0, syslog while it is 1. The fixture installs a simulated machine that records the
 * openlog and syslog calls and turns the end of the process into an Ended exception. It starts in
 * standard output mode and puts syslog mode back afterwards, since that switch outlives the
 * machine.
 */
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>

#include "sim/sim_machine.h"
#include "util/log.h"

namespace {

// LOGMSG takes the module name from here, hence the "util:" in the fatal line's header.
constexpr char kModule[] = "util";

struct LogTest : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    void SetUp() override { use_syslog = 0; }
    void TearDown() override { use_syslog = 1; }

    std::string log_to_stdout(const std::string& text, int level = LOG_INFO_LEVEL) {
        testing::internal::CaptureStdout();
        try {
            logmsg("thing", 42, "Thing_print", level, "%s", text.c_str());
        } catch (const sim::Ended&) {
        }
        return testing::internal::GetCapturedStdout();
    }
};

// The text is cut to 1022 characters, header not counted, and a newline is added unless one is
// there: 2000 characters give 1022 and a newline, while 1021 with a newline stay unchanged.
TEST_F(LogTest, LineIsHeaderThenTextEndedByOneNewline) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"hello", "hello\n"},
        {"ends in newline\n", "ends in newline\n"},
        {"", "\n"},
        {std::string(1022, 'x'), std::string(1022, 'x') + "\n"},
        {std::string(1021, 'y') + "\n", std::string(1021, 'y') + "\n"},
        {std::string(2000, 'z'), std::string(1022, 'z') + "\n"},
        {std::string(1023, 'w'), std::string(1022, 'w') + "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_to_stdout(c.text), "thing:42(Thing_print):" + c.shown) << "text of " << c.text.size();
}

TEST_F(LogTest, FatalLineIsFlushedThenAborts) {
    testing::internal::CaptureStdout();
    bool aborted = false;
    // LOGMSG must stay two lines below this one, or the expected number is wrong.
    const int line = __LINE__ + 2;
    try {
        LOGMSG("main", LOG_FATAL_LEVEL, "fatal %d", 7);
    } catch (const sim::Ended& e) {
        aborted = e.how == sim::Ended::Abort;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(out, "util:" + std::to_string(line) + "(main):fatal 7\n");
}

TEST_F(LogTest, SyslogPrioritiesAndOpenlog) {
    set_use_syslog(1);
    ASSERT_EQ(m.openlogs.size(), 1u);
    EXPECT_EQ(m.openlogs[0].ident, "skavreld");
    EXPECT_EQ(m.openlogs[0].option, LOG_PID | LOG_CONS);
    EXPECT_EQ(m.openlogs[0].facility, LOG_DAEMON);

    logmsg("scan", 1, "scan", LOG_INFO_LEVEL, "info");
    logmsg("scan", 2, "scan", LOG_ERROR_LEVEL, "error");
    // A level that is neither of the named ones is logged like an error.
    logmsg("scan", 3, "scan", 2, "unused level");
    EXPECT_THROW(logmsg("scan", 4, "scan", LOG_FATAL_LEVEL, "fatal"), sim::Ended);
    ASSERT_EQ(m.syslog_lines.size(), 4u);
    EXPECT_EQ(m.syslog_lines[0].priority, LOG_ERR);
    EXPECT_EQ(m.syslog_lines[0].text, "scan:1(scan):info\n");
    EXPECT_EQ(m.syslog_lines[1].priority, LOG_ERR);
    EXPECT_EQ(m.syslog_lines[2].priority, LOG_ERR);
    EXPECT_EQ(m.syslog_lines[3].priority, LOG_EMERG);
    EXPECT_EQ(m.syslog_lines[3].text, "scan:4(scan):fatal\n");

    // Back to standard output; the log stays open (no closelog, no second openlog).
    set_use_syslog(0);
    EXPECT_EQ(m.openlogs.size(), 1u);
    EXPECT_EQ(log_to_stdout("later"), "thing:42(Thing_print):later\n");
    EXPECT_EQ(m.syslog_lines.size(), 4u);
}

}  // namespace
