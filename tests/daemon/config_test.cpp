// Writing <prefix>/etc/smartd.conf: the whole file or nothing, through
// symbolic links, and a fatal line before anything is started when it fails.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/run_harness.h"
#include "sim/text.h"

namespace {

namespace fs = std::filesystem;
using sim::Ended;
using sim::RunResult;
using sim::read_file;
using sim::strip_line_numbers;

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
}

bool any_event_starts(const std::vector<std::string>& events, const std::string& prefix) {
    for (const auto& e : events)
        if (e.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Names in a directory, for spotting a temporary file left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct ConfigFile : testing::Test {
    sim::SimMachine m;
    fs::path dir;
    fs::path etc;
    fs::path conf;
    std::string old_text = "# an earlier configuration, longer than the new one\n/dev/hda -a -m x -M daily\n";

    void SetUp() override {
        char tmpl[] = "/tmp/config_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        etc = dir / "etc";
        conf = etc / "smartd.conf";
    }
    void TearDown() override {
        sim::reset_daemon_globals();
        fs::remove_all(dir);
    }
    RunResult run_normal() { return sim::run_skavreld(m, {"-p", dir.string(), "ops@example.org"}); }
    std::string header() const { return "# " + conf.string() + "\n"; }
};

TEST_F(ConfigFile, ReplacesAnEarlierFileWholeAndLeavesNoTemporaryFile) {
    fs::create_directories(etc);
    write_file(conf, old_text);
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    RunResult r = run_normal();
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(read_file(conf), header());
    EXPECT_EQ(names_in(etc), std::vector<std::string>{"smartd.conf"});
    EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "an administrator's permissions are kept";
    EXPECT_TRUE(any_event_starts(m.events, "fork"));
}

TEST_F(ConfigFile, NewFileGetsTheUmaskedDefaultMode) {
    mode_t old = umask(027);
    RunResult r = run_normal();
    umask(old);
    EXPECT_TRUE(r.returned);
    ASSERT_TRUE(fs::exists(conf)) << "the etc directory is created";
    EXPECT_EQ(read_file(conf), header());
    EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ConfigFile, SymbolicLinkIsFollowedAndKept) {
    struct Case {
        std::string link;     // what the link says
        fs::path target;      // where the file really is
        bool target_exists;
    };
    fs::create_directories(etc);
    fs::create_directories(dir / "real");
    const Case cases[] = {
        {"../real/smartd.conf", dir / "real/smartd.conf", true},
        {(dir / "real/absolute.conf").string(), dir / "real/absolute.conf", true},
        {"../real/dangling.conf", dir / "real/dangling.conf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove(conf);
        if (c.target_exists)
            write_file(c.target, old_text);
        fs::create_symlink(c.link, conf);

        sim::SimMachine fresh;
        RunResult r = sim::run_skavreld(fresh, {"-p", dir.string(), "ops@example.org"});
        EXPECT_TRUE(r.returned);
        EXPECT_TRUE(fs::is_symlink(conf));
        EXPECT_EQ(fs::read_symlink(conf).string(), c.link);
        EXPECT_EQ(read_file(c.target), header()) << "the header names the path smartd is given";
        EXPECT_EQ(names_in(etc), std::vector<std::string>{"smartd.conf"});
    }
    EXPECT_EQ(names_in(dir / "real"), (std::vector<std::string>{"absolute.conf", "dangling.conf", "smartd.conf"}));
}

TEST_F(ConfigFile, UnusableDirectoryIsFatalBeforeAnythingStarts) {
    write_file(etc, "etc is a plain file here\n");  // so etc/smartd.conf cannot exist
    m.on_fork = [] { return pid_t{0}; };           // a start would show as an exec
    RunResult r = run_normal();
    EXPECT_EQ(r.how, Ended::Abort);
    ASSERT_FALSE(m.syslog_lines.empty());
    EXPECT_EQ(strip_line_numbers(m.syslog_lines.back().text),
              "skavrel:N(main):Can't open " + conf.string() + " to write smart config\n");
    EXPECT_EQ(m.syslog_lines.back().priority, 0);
    EXPECT_FALSE(any_event_starts(m.events, "fork"));
    EXPECT_TRUE(m.execs.empty());
    EXPECT_EQ(read_file(etc), "etc is a plain file here\n");
}

// The write itself fails part way (the file-size limit stands for a full
// disk): the old file stays as it was and nothing is started. Run in a child
// process, since the limit holds for the whole process.
TEST_F(ConfigFile, FailedWriteKeepsTheOldFileAndStartsNothing) {
    fs::create_directories(etc);
    write_file(conf, old_text);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{8, 8};
        setrlimit(RLIMIT_FSIZE, &small);
        RunResult r = run_normal();
        std::string text = std::to_string(static_cast<int>(r.how)) + "\n";
        for (const auto& line : m.syslog_lines)
            text += std::to_string(line.priority) + " " + strip_line_numbers(line.text);
        for (const auto& e : m.events)
            text += "event " + e + "\n";
        ssize_t n = write(report[1], text.data(), text.size());
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;

    EXPECT_EQ(got.substr(0, got.find('\n')), std::to_string(static_cast<int>(Ended::Abort))) << got;
    EXPECT_NE(got.find("0 skavrel:N(main):Can't write smart config " + conf.string() + ": File too large\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("event fork"), std::string::npos) << got;
    EXPECT_EQ(read_file(conf), old_text);
    EXPECT_EQ(names_in(etc), std::vector<std::string>{"smartd.conf"});
}

}  // namespace
