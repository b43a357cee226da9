// Writing <prefix>/etc/smartd.conf: the whole file or nothing, through
// symbolic links and onto files mounted over; a file that cannot be written is
// one error line, and the verifiers and monitors start all the same.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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

#include "sim/devices.h"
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

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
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

// What the run started: a verifier (fork), then at once smartd (fork).
std::vector<std::string> started(const sim::SimMachine& m) {
    std::vector<std::string> out;
    for (const auto& e : m.events)
        if (e == "fork" || e.rfind("sleep", 0) == 0 || e.rfind("exec", 0) == 0)
            out.push_back(e);
    return out;
}
const std::vector<std::string> kVerifierAndSmartd = {"fork", "fork"};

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
    // One verifiable disk, so that a run that goes on shows its verifier.
    std::string with_disk() {
        sim::AtaSpec disk;
        disk.model = "CONF DISK";
        m.add_node("/dev/hda", sim::AtaDisk::make(disk));
        return "# " + conf.string() + "\n/dev/hda -d ata -a -m ops@example.org -M daily\n";
    }
    // The run's log lines at level 3 (LOG_ERR) from the main module, numbers cut.
    std::vector<std::string> main_errors() const {
        std::vector<std::string> out;
        for (const auto& l : m.syslog_lines)
            if (l.priority == 3 && l.text.rfind("skavrel:", 0) == 0 && l.text.find("starts up") == std::string::npos)
                out.push_back(strip_line_numbers(l.text));
        return out;
    }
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

// A path that cannot be opened or created, for whatever reason, is one line,
// and the run goes on: the verifier, then smartd with whatever file is there.
TEST_F(ConfigFile, UnopenableFileIsOneErrorAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const ConfigFile&)> make;
        std::function<void(const ConfigFile&)> check;
    } cases[] = {
        {"etc is a plain file",
         [](const ConfigFile& f) { write_file(f.etc, "etc is a plain file here\n"); },
         [](const ConfigFile& f) { EXPECT_EQ(read_file(f.etc), "etc is a plain file here\n"); }},
        {"smartd.conf is a directory",
         [](const ConfigFile& f) {
             fs::create_directories(f.conf);
             write_file(f.conf / "kept", "x");
         },
         [](const ConfigFile& f) {
             EXPECT_EQ(names_in(f.conf), std::vector<std::string>{"kept"});
             EXPECT_EQ(names_in(f.etc), std::vector<std::string>{"smartd.conf"});
         }},
        {"a link to a directory",
         [](const ConfigFile& f) {
             fs::create_directories(f.etc);
             fs::create_directories(f.dir / "elsewhere");
             fs::create_directory_symlink(f.dir / "elsewhere", f.conf);
         },
         [](const ConfigFile& f) {
             EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
             EXPECT_EQ(names_in(f.etc), std::vector<std::string>{"smartd.conf"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m = sim::SimMachine();
        fs::remove_all(etc);
        c.make(*this);
        with_disk();
        RunResult r = run_normal();
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(main_errors(),
                  std::vector<std::string>{"skavrel:N(main):Can't open " + conf.string() + " to write smart config\n"});
        EXPECT_EQ(started(m), kVerifierAndSmartd);
        c.check(*this);
    }
}

// The write itself fails part way (the file-size limit stands for a full
// disk): the old file stays as it was, the reason is logged, and the run goes
// on. Run in a child process, since the limit holds for the whole process.
TEST_F(ConfigFile, FailedWriteKeepsTheOldFileAndGoesOn) {
    fs::create_directories(etc);
    write_file(conf, old_text);
    with_disk();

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
        std::string text = std::string(r.returned ? "returned" : "ended") + "\n";
        for (const auto& line : main_errors())
            text += "error " + line;
        for (const auto& e : started(m))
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

    EXPECT_EQ(got, "returned\n"
                   "error skavrel:N(main):Can't write smart config " + conf.string() + ": File too large\n"
                   "event fork\nevent fork\n");
    EXPECT_EQ(read_file(conf), old_text);
    EXPECT_EQ(names_in(etc), std::vector<std::string>{"smartd.conf"});
}

// A file mounted over (a configuration bind-mounted into a container) cannot
// be renamed onto: it is rewritten in place, the same file, cut to the new
// text. Any other refusal keeps the old file and says why.
TEST_F(ConfigFile, RefusedRenameWritesAMountedFileInPlace) {
    struct Case {
        int err;
        bool in_place;
    } cases[] = {{EBUSY, true}, {EXDEV, true}, {EPERM, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        m = sim::SimMachine();
        fs::remove_all(etc);
        fs::create_directories(etc);
        write_file(conf, old_text);
        const ino_t inode = inode_of(conf);
        std::string want = with_disk();
        m.mount_points[conf.string()] = c.err;

        RunResult r = run_normal();
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(inode_of(conf), inode) << "the same file";
        EXPECT_EQ(names_in(etc), std::vector<std::string>{"smartd.conf"});
        EXPECT_EQ(started(m), kVerifierAndSmartd);
        if (c.in_place) {
            EXPECT_EQ(read_file(conf), want);
            EXPECT_TRUE(main_errors().empty());
        } else {
            EXPECT_EQ(read_file(conf), old_text);
            EXPECT_EQ(main_errors(), std::vector<std::string>{"skavrel:N(main):Can't write smart config " +
                                                              conf.string() + ": " + std::strerror(c.err) + "\n"});
        }
    }
}

// What smartd makes of a file: "" when every line is a comment, blank or a
// whole directive of the new text, else the first line it would trip on.
std::string bad_line(const std::string& content, const std::string& want) {
    for (std::size_t at = 0; at < content.size();) {
        std::size_t end = content.find('\n', at);
        std::string line = content.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool whole = end != std::string::npos;
        if (!line.empty() && line[0] != '#' && !(whole && ("\n" + want).find("\n" + line + "\n") != std::string::npos))
            return line;
        at = whole ? end + 1 : content.size();
    }
    return "";
}

// In place, every moment of the rewrite is a file smartd reads right: the old
// file, or comments and whole new directives, never the new text over a
// fragment of the old. Writes are cut to one byte, so that each state a crash
// or a failed write could leave is seen; the whole commented text is synced
// before any directive is enabled, and the end is synced too.
TEST_F(ConfigFile, InPlaceRewriteIsWholeLinesAtEveryMoment) {
    const std::string old_long = "# an earlier configuration\n/dev/sda -a -m x -M daily\n/dev/sdb -a -m x -M daily\n"
                                 "/dev/sdc -a -m x -M daily\n/dev/sdd -a -m x -M daily\n";
    struct Case {
        const char* name;
        std::string old;
        long space;  // bytes the file system can still give
        std::string error;
    } cases[] = {
        {"whole", old_long, -1, ""},
        {"full file system", "# short\n", 20, std::strerror(ENOSPC)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m = sim::SimMachine();
        fs::remove_all(etc);
        fs::create_directories(etc);
        write_file(conf, c.old);
        std::string want = with_disk();
        m.mount_points[conf.string()] = EBUSY;
        m.write_chunk = 1;
        m.file_space = c.space;
        std::vector<std::pair<std::string, std::string>> moments;  // (call, file after it)
        m.on_file_call = [&](const std::string& call, const std::string& path) {
            if (path == conf.string())
                moments.emplace_back(call, read_file(conf));
        };

        RunResult r = run_normal();
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(started(m), kVerifierAndSmartd);
        ASSERT_GT(moments.size(), 20u) << "each byte written is a moment";
        for (const auto& [call, text] : moments)
            ASSERT_EQ(bad_line(text, want), "") << "after " << call << ", the file is:\n" << text;

        if (!c.error.empty()) {
            EXPECT_EQ(main_errors(), std::vector<std::string>{"skavrel:N(main):Can't write smart config " +
                                                              conf.string() + ": " + c.error + "\n"});
            continue;
        }
        EXPECT_TRUE(main_errors().empty());
        EXPECT_EQ(read_file(conf), want);
        EXPECT_EQ(moments.back(), std::make_pair(std::string("fsync"), want));
        auto enabled = std::find_if(moments.begin(), moments.end(), [](const auto& mo) {
            return mo.second.find("\n/dev/hda") != std::string::npos;
        });
        ASSERT_NE(enabled, moments.end());
        ASSERT_NE(enabled, moments.begin());
        EXPECT_EQ(std::prev(enabled)->first, "fsync");
        EXPECT_EQ(std::prev(enabled)->second.size(), want.size()) << "synced before the whole text was down";
    }
}

}  // namespace
