/*
 * Runs skavreld whole, from its command line on, on simulated machines that record system log
 * lines, sleeps, execs and an ordered list of events. Each run ends in a return, an exit, an exec
 * or at the sleep limit, and the tests check that ending along with the output and the records.
 * The fixture holds one machine and one temporary prefix directory; tests that loop over command
 * lines build a fresh machine per run, so that exact record counts belong to that run alone. The
 * daemon's globals, such as the email address, stay readable after a run and are reset when the
 * test ends.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <vector>

#include "daemon/skavrel.h"
#include "util/title.h"
#include "sim/run_harness.h"
#include "sim/text.h"

namespace {

using sim::Ended;
using sim::RunResult;
using sim::strip_line_numbers;

// What list mode prints on a machine with no disks; lookup_major finds no 3ware driver.
std::string empty_list_output(const std::string& prefix) {
    // The N stands where strip_line_numbers takes out a source line number, so real output has to
    // go through that function before it is compared. With no disks, the smartd.conf part is its
    // header line alone.
    return "skavrel:N(main):skavreld skavrel Version 1.0.12 starts up with prefix " + prefix + "\n" +
           "util:N(lookup_major):no sign of twe in /proc/devices guessing major of 254\n"
           "util:N(lookup_major):no sign of twa in /proc/devices guessing major of 254\n"
           "# " + prefix + "/etc/smartd.conf\n" +
           "skavrel:N(main):would run " + prefix + "/bin/smartd -c " + prefix + "/etc/smartd.conf\n";
}

// Gives the place of the first event that begins with the prefix, or -1 if there is none. Tests
// use it both to compare order and, by expecting -1, to show that something did not happen.
long index_of(const std::vector<std::string>& events, const std::string& prefix) {
    auto it = std::find_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    return it == events.end() ? -1 : it - events.begin();
}

struct Skavreld : testing::Test {
    sim::SimMachine m;
    std::filesystem::path dir;
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directories.
        dir = std::filesystem::temp_directory_path() /
              ("skavrel-test-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        sim::reset_daemon_globals();
        std::filesystem::remove_all(dir);
    }
    RunResult run(const std::vector<std::string>& args) { return sim::run_skavreld(m, args); }
};

TEST_F(Skavreld, HelpPrintsUsageAndExits1) {
    // Options are taken from left to right: -h ends the run before -x is reached, or else the
    // error text would also hold a complaint about an invalid option.
    RunResult r = run({"-p", dir.string(), "-l", "-h", "-x"});
    EXPECT_EQ(r.how, Ended::Exit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sim::kUsageText);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_TRUE(m.openlogs.empty());
}

TEST_F(Skavreld, BadOptionReportsToSyslogAndPrintsUsage) {
    struct Case {
        std::vector<std::string> args;
        // The option parser's own complaint, which comes before the usage text on standard error.
        // In the second case the last -p has nothing after it.
        std::string parser_line;
    } cases[] = {
        {{"-p", dir.string(), "-x", "root"}, "skavreld: invalid option -- 'x'\n"},
        {{"-p", dir.string(), "-p"}, "skavreld: option requires an argument -- 'p'\n"},
    };
    for (const auto& c : cases) {
        sim::SimMachine fresh;
        RunResult r = sim::run_skavreld(fresh, c.args);
        EXPECT_EQ(r.how, Ended::Exit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.parser_line + sim::kUsageText);
        ASSERT_EQ(fresh.openlogs.size(), 1u);
        EXPECT_EQ(fresh.openlogs[0].ident, "skavreld");
        ASSERT_EQ(fresh.syslog_lines.size(), 1u);
        EXPECT_EQ(fresh.syslog_lines[0].priority, LOG_EMERG);
        EXPECT_EQ(fresh.syslog_lines[0].text, "did not start up investigate it now");
    }
}

TEST_F(Skavreld, MissingAddressGoesOnlyToTheSystemLog) {
    // Staying in the foreground does not bring the message to the terminal: with -f, too, both
    // output streams stay empty.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-p", dir.string()}, {"-f", "-p", dir.string()}}) {
        sim::SimMachine fresh;
        RunResult r = sim::run_skavreld(fresh, args);
        EXPECT_EQ(r.how, Ended::Exit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fresh.openlogs.empty());  // the system log's own defaults apply
        ASSERT_EQ(fresh.syslog_lines.size(), 1u);
        EXPECT_EQ(fresh.syslog_lines[0].priority, LOG_EMERG);
        EXPECT_EQ(fresh.syslog_lines[0].text, "no email address specified");
        EXPECT_EQ(index_of(fresh.events, "daemon"), -1);
    }
}

TEST_F(Skavreld, ListModeOnAnEmptyMachine) {
    // No address is given and the run still succeeds; the demand for one holds outside list mode.
    RunResult r = run({"-l", "-p", dir.string()});
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(strip_line_numbers(r.out), empty_list_output(dir.string()));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_EQ(index_of(m.events, "daemon"), -1);
    EXPECT_EQ(index_of(m.events, "signal"), -1);
    EXPECT_EQ(index_of(m.events, "fork"), -1);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "list mode writes no file and makes no directory";
}

// A disk node that notes the process title when the scan opens it.
class TitleWitness final : public sim::Node {
public:
    // The scan's attempt to open the node is the hook: it runs in the middle of the daemon's work,
    // when the title can be sampled. The method is const, hence the mutable field. Returning ENXIO
    // makes the open fail, so the node needs no further behaviour.
    int open_errno() const override {
        seen = title_argv ? title_argv[0] : "(no title area)";
        return ENXIO;
    }
    mutable std::string seen;
};

// Outside list mode the title says "initializing" from before the scan to
// the end of the run; list mode keeps its command line.
TEST_F(Skavreld, InitializingTitleFromTheScanOn) {
    const std::string title = "skavreld: initializing";
    for (bool list : {false, true}) {
        SCOPED_TRACE(list ? "list mode" : "normal mode");
        sim::SimMachine fresh;
        // A new witness per round, so that a title seen in the first round cannot pass for one
        // seen in the second.
        auto witness = std::make_shared<TitleWitness>();
        fresh.add_node("/dev/hda", witness);
        std::vector<std::string> args = {"-p", dir.string(), "ops@example.org"};
        if (list)
            args.insert(args.begin(), "-l");
        RunResult r = sim::run_skavreld(fresh, args);
        ASSERT_TRUE(r.returned);
        if (list) {
            EXPECT_EQ(witness->seen, "skavreld");
            // The length is given because the text holds NUL bytes, at which a plain literal would
            // be cut: "skavreld" and its NUL make 9 bytes, "-l" and its NUL 3, together 12.
            EXPECT_EQ(r.args.substr(0, 12), std::string("skavreld\0-l\0", 12));
        } else {
            // Keeps the unsigned subtractions below from wrapping round. The title has 22
            // characters, so an area of 100 bytes would hold the title, 77 spaces and one closing
            // NUL; the witness reads it as a C string and sees 99 characters.
            ASSERT_GT(r.args.size(), title.size() + 2);
            EXPECT_EQ(witness->seen, title + std::string(r.args.size() - title.size() - 1, ' '));
            EXPECT_EQ(r.args, title + std::string(r.args.size() - title.size() - 1, ' ') + '\0')
                << "argument and environment strings all overwritten";
        }
    }
}

TEST_F(Skavreld, RepeatedOptionsAndOperands) {
    // The last -p wins, as the output names the test's directory and not /first.
    RunResult once = run({"-l", "-p", "/first", "-p", dir.string()});
    EXPECT_EQ(strip_line_numbers(once.out), empty_list_output(dir.string()));

    // For addresses it is the other way round: the first operand counts and the second is ignored.
    RunResult twice = run({"-l", "-l", "-p", dir.string(), "first@example.org", "second@example.org"});
    EXPECT_EQ(twice.out, once.out);
    EXPECT_STREQ(email_address, "first@example.org");

    // With no operand, list mode falls back to "root", and the address of the run before does not
    // linger.
    run({"-l", "-p", dir.string()});
    EXPECT_STREQ(email_address, "root");
}

TEST_F(Skavreld, NormalModeDetachesBeforeTheStartUpLine) {
    m.on_fork = [] { return 0; };  // follow the smartd child to its exec
    RunResult r = run({"-p", dir.string(), "ops@example.org"});
    EXPECT_EQ(r.how, Ended::Exec);
    EXPECT_EQ(r.out, "");

    long openlog = index_of(m.events, "openlog skavreld");
    long daemon = index_of(m.events, "daemon 0 0");
    long startup = index_of(m.events, "syslog 3 skavrel:");
    long ignore = index_of(m.events, "signal " + std::to_string(SIGCHLD) + " ign");
    // One check for -1 is enough: once openlog is known to be present, the rising chain below can
    // hold only if each later event was found too.
    ASSERT_GE(openlog, 0);
    EXPECT_LT(openlog, daemon);
    EXPECT_LT(daemon, startup);
    EXPECT_LT(startup, ignore);
    EXPECT_EQ(strip_line_numbers(m.syslog_lines.at(0).text),
              "skavrel:N(main):skavreld skavrel Version 1.0.12 starts up with prefix " + dir.string() + "\n");

    std::ifstream conf(dir / "etc/smartd.conf");
    // The extra parentheses round the first argument keep this from being parsed as the
    // declaration of a function.
    std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "# " + dir.string() + "/etc/smartd.conf\n");
    ASSERT_EQ(m.execs.size(), 1u);
    EXPECT_EQ(m.execs[0].path, dir.string() + "/bin/smartd");
    EXPECT_EQ(m.execs[0].argv, (std::vector<std::string>{"smartd", "-c", dir.string() + "/etc/smartd.conf"}));
}

TEST_F(Skavreld, NormalModeReturnsAfterStartingSmartd) {
    // Without on_fork the run goes on as the parent. The fork being the last event shows that
    // nothing recorded follows the start of smartd.
    RunResult r = run({"-p", dir.string(), "ops@example.org"});
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.events.back(), "fork");
    EXPECT_TRUE(m.sleeps.empty());
}

TEST_F(Skavreld, ForegroundStaysAndSleepsInHourSteps) {
    // The sleep that goes over the limit is recorded before the run is ended, so a limit of 3
    // leaves four entries, and the limit of 1 below leaves two.
    m.sleep_limit = 3;
    RunResult r = run({"-f", "-p", dir.string(), "ops@example.org"});
    EXPECT_EQ(r.how, Ended::SleepLimit);
    EXPECT_EQ(index_of(m.events, "daemon"), -1);
    EXPECT_GE(index_of(m.events, "signal"), 0);
    EXPECT_EQ(m.sleeps, (std::vector<unsigned>{3600, 3600, 3600, 3600}));

    sim::SimMachine list;
    list.sleep_limit = 1;
    RunResult l = sim::run_skavreld(list, {"-l", "-f", "-p", dir.string()});
    EXPECT_EQ(l.how, Ended::SleepLimit);
    // The list is printed once, before the sleeping starts, and not again after each hour.
    EXPECT_EQ(strip_line_numbers(l.out), empty_list_output(dir.string()));
    EXPECT_EQ(list.sleeps, (std::vector<unsigned>{3600, 3600}));
}

TEST_F(Skavreld, PrefixTooLongForThePathsIsRefused) {
    // Pads the directory name with 'p' to exactly 1007 characters, the longest prefix accepted;
    // one more 'q' makes 1008 and is refused. The padded directory need not exist, because list
    // mode writes nothing.
    std::string longest = dir.string() + "/";
    longest.resize(1007, 'p');
    RunResult ok = run({"-l", "-p", longest});
    EXPECT_TRUE(ok.returned);

    for (const auto& args : std::vector<std::vector<std::string>>{{"-l", "-p", longest + "q"},
                                                                  {"-p", longest + "q", "ops@example.org"}}) {
        sim::SimMachine fresh;
        RunResult r = sim::run_skavreld(fresh, args);
        EXPECT_EQ(r.how, Ended::Exit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "skavreld: the prefix is too long: at most 1007 characters\n");
        EXPECT_EQ(index_of(fresh.events, "daemon"), -1);
    }
}

TEST_F(Skavreld, AddressesThatCouldInjectAreRefusedInEveryMode) {
    const std::string msg =
        "skavreld: refusing the email address: it must not be empty, begin with '-', "
        "or hold blanks, control characters or '#'\n";
    for (std::string bad : std::vector<std::string>{"", "-oProxyCommand=x", "a b@example.org", "a\tb", "root\n/dev/sda -a -M exec /tmp/x",
                            "a#b", std::string("a\x7f"), std::string("a\x01")}) {
        for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"-l"}, {"-f"}}) {
            sim::SimMachine fresh;
            std::vector<std::string> args = {"-p", dir.string()};
            args.insert(args.end(), mode.begin(), mode.end());
            // Ends the options, so that an address such as "-oProxyCommand=x" arrives as an
            // operand and is judged as an address, not as an unknown option.
            args.push_back("--");
            args.push_back(bad);
            RunResult r = sim::run_skavreld(fresh, args);
            EXPECT_EQ(r.how, Ended::Exit) << bad;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, msg);
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(fresh.syslog_lines.size(), 1u);
            EXPECT_EQ(fresh.syslog_lines[0].text, msg);
            EXPECT_EQ(index_of(fresh.events, "daemon"), -1);
        }
    }
    // A comma is not among the refused characters, as it separates the members of a list.
    RunResult list = run({"-l", "-p", dir.string(), "a@example.org,b@example.org"});
    EXPECT_TRUE(list.returned);
    EXPECT_STREQ(email_address, "a@example.org,b@example.org");
}

// Each member of a list is checked, not only the list's first byte: smartd's
// mailer hands members to mail unquoted, where "-a..." becomes an option.
TEST_F(Skavreld, EveryMemberOfAnAddressListIsChecked) {
    const std::string rule = " (no address may be empty, begin with '-', or hold blanks, control characters or '#')\n";
    const struct {
        std::string list;
        // Control characters are shown as \x and two hex digits, quotes and backslashes with a
        // backslash before them, so the message stays on one line. A tab thus appears as \x09, and
        // counts as a control character, not as a blank. An empty member, as left by a doubled,
        // leading or trailing comma, is shown as "".
        std::string named;  // the member the line names, as it shows it
        std::string why;
    } cases[] = {
        {"ops@example.org,-aBcc:x@evil.example", "-aBcc:x@evil.example", "begins with '-'"},
        {"ops@example.org,,b@example.org", "", "is empty"},
        {"ops@example.org,", "", "is empty"},
        {",ops@example.org", "", "is empty"},
        {"ops@example.org,b c@example.org", "b c@example.org", "holds a blank"},
        {"ops@example.org,b\tc", "b\\x09c", "holds a control character"},
        {"a@example.org,b@example.org,-x", "-x", "begins with '-'"},
        {std::string("a@example.org,b\x01\"\\@x"), "b\\x01\\\"\\\\@x", "holds a control character"},
        {std::string("a@example.org,b\x7f"), "b\\x7f", "holds a control character"},
        {"a@example.org,b#c", "b#c", "holds '#'"},
        {"-first,-second", "-first", "begins with '-'"},
    };
    for (const auto& c : cases) {
        for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"-l"}}) {
            sim::SimMachine fresh;
            std::vector<std::string> args = {"-p", dir.string()};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back("--");
            args.push_back(c.list);
            RunResult r = sim::run_skavreld(fresh, args);
            // The first bad member is the one named: "-first,-second" gives "-first", and in a
            // list of three whose first two are good, the third is named.
            const std::string msg =
                "skavreld: refusing the email address list: its address \"" + c.named + "\" " + c.why + rule;
            EXPECT_EQ(r.how, Ended::Exit) << c.list;
            EXPECT_EQ(r.status, 1) << c.list;
            EXPECT_EQ(r.err, msg);
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(fresh.syslog_lines.size(), 1u);
            EXPECT_EQ(fresh.syslog_lines[0].text, msg);
            EXPECT_TRUE(fresh.execs.empty());
            EXPECT_EQ(index_of(fresh.events, "daemon"), -1);
        }
    }
    // A list of good members reaches smartd.conf whole.
    RunResult ok = run({"-l", "-p", dir.string(), "a@example.org,b+tag@example.org"});
    EXPECT_TRUE(ok.returned);
    EXPECT_STREQ(email_address, "a@example.org,b+tag@example.org");
}

// Tests never run with the default prefix, lest a fault write into /usr/local.
TEST_F(Skavreld, VersionTextAndDefaultPrefix) {
    // This text lacks the leading "skavreld " of the start-up line, which the daemon puts before
    // it.
    EXPECT_STREQ(version_string(), "skavrel Version 1.0.12");
    EXPECT_STREQ(kDefaultPrefix, "/usr/local");
}

}  // namespace
