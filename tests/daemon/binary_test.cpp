// The real binary as a child process, in a private mount namespace whose /dev
// is an empty tmpfs: it probes and creates nodes only there.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/text.h"

namespace {

// Holds a running process and the read ends of its standard output and error pipes, which the
// caller must drain before reaping pid. The -1 defaults are what start returns when a pipe can't
// be made.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts argv under `unshare --mount` with a tmpfs on /dev.
Child start(const std::vector<std::string>& args, bool private_dev = true) {
    std::vector<std::string> full;
    if (private_dev)
        full = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs none /dev && exec \"$0\" \"$@\""};
    // The shell takes the first of args as $0 and the rest as "$@", so its exec runs args
    // unchanged, spaces and all. Without private_dev, args is the whole command line.
    full.insert(full.end(), args.begin(), args.end());
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char*> argv;
        // The pointers lead into full's own strings, so full must not change before execvp.
        for (auto& a : full)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; _exit keeps the forked copy from running the test
        // program's exit handlers or flushing its buffers.
        _exit(127);
    }
    // The parent must drop its write ends, or drain would never see end of file.
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

// Reads until every holder of the write end has closed it, so it blocks while the child lives with
// its output open. Closes fd itself.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

struct Finished {
    int wstatus;
    std::string out, err;
};

// Reads before waitpid, since a child stuck writing to a full output pipe would never exit.
Finished run(const std::vector<std::string>& args, bool private_dev = true) {
    Child c = start(args, private_dev);
    Finished f{};
    f.out = drain(c.out);
    f.err = drain(c.err);
    waitpid(c.pid, &f.wstatus, 0);
    return f;
}

// Every run gets a prefix in its own temporary directory, so that a fault can
// never write into the machine's /usr/local.
struct Binary : testing::Test {
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/binary_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Binary, ExitStatusesAndStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-h"}, sim::kUsageText},
        {{"-q", "root"}, std::string(SKAVRELD_BINARY) + ": invalid option -- 'q'\n" + sim::kUsageText},
        {{}, ""},
        {{"-f"}, ""},
        {{"-l", "--", "ops@example.org,-aBcc:x@evil.example"},
         "skavreld: refusing the email address list: its address \"-aBcc:x@evil.example\" begins with '-' "
         "(no address may be empty, begin with '-', or hold blanks, control characters or '#')\n"},
    };
    for (const auto& c : cases) {
        // The prefix goes first, because the "--" in the last case ends the options.
        std::vector<std::string> args{SKAVRELD_BINARY, "-p", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Finished f = run(args);
        ASSERT_TRUE(WIFEXITED(f.wstatus));
        EXPECT_EQ(WEXITSTATUS(f.wstatus), 1);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, c.err);
    }
}

TEST_F(Binary, ListModePrintsTheStartUpLine) {
    Finished f = run({SKAVRELD_BINARY, "-l", "-p", dir});
    ASSERT_TRUE(WIFEXITED(f.wstatus));
    EXPECT_EQ(WEXITSTATUS(f.wstatus), 0);
    std::string out = sim::strip_line_numbers(f.out);
    // With no newline, npos + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "skavrel:N(main):skavreld skavrel Version 1.0.12 starts up with prefix " + dir + "\n");
    EXPECT_NE(out.find("# " + dir + "/etc/smartd.conf\n"), std::string::npos);
    EXPECT_EQ(f.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "list mode writes nothing";
}

TEST_F(Binary, ProcessTitleOfAForegroundListRun) {
    Child c = start({SKAVRELD_BINARY, "-l", "-f", "-p", dir, "ops@example.org"});
    ASSERT_GT(c.pid, 0);
    // unshare and sh exec into the daemon, so the child keeps its pid.
    std::string cmdline;
    // Polls for up to 200 x 50 ms, about 10 seconds; early reads may still show unshare or sh.
    for (int i = 0; i < 200; i++) {
        std::ifstream f("/proc/" + std::to_string(c.pid) + "/cmdline");
        std::stringstream ss;
        ss << f.rdbuf();
        cmdline = ss.str();
        if (cmdline.rfind("skavreld: sleeping", 0) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The signal must precede drain, which would otherwise wait on a sleeping daemon. The title is
    // asserted only after waitpid, so a failure leaves no child behind.
    kill(c.pid, SIGTERM);
    std::string out = drain(c.out);
    drain(c.err);
    int ws;
    waitpid(c.pid, &ws, 0);
    const std::string title = "skavreld: sleeping";
    ASSERT_EQ(cmdline.substr(0, title.size()), title) << cmdline;
    std::string rest = cmdline.substr(title.size());
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), '\0');
    // With the final NUL gone, a single NUL left between old arguments would fail the blanks check
    // below.
    rest.pop_back();
    EXPECT_GE(rest.size(), 2u);
    EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << "title is followed by blanks only";
    EXPECT_NE(out.find("would run " + dir + "/bin/smartd -c " + dir + "/etc/smartd.conf"), std::string::npos);
}

TEST_F(Binary, FatalLineReachesAPipeBeforeTheAbort) {
    // Runs directly, with no namespace. Standard output is a pipe, which stdio buffers in blocks,
    // so lines still unflushed at the abort could be lost.
    Finished f = run({FATAL_CHILD}, false);
    ASSERT_TRUE(WIFSIGNALED(f.wstatus));
    EXPECT_EQ(WTERMSIG(f.wstatus), SIGABRT);
    EXPECT_EQ(sim::strip_line_numbers(f.out), "skavrel:N(main):before the end\nskavrel:N(main):the end\n");
}

}  // namespace
