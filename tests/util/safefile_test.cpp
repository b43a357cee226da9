// Writes into a directory others may write (node_exporter's textfile
// directory), against the real file system through the simulated machine.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/sim_machine.h"
#include "sim/text.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/safefile.h"

namespace {

namespace fs = std::filesystem;

struct SafeFile : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    fs::path dir;

    void SetUp() override {
        char tmpl[] = "/tmp/safefile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        use_syslog = 1;
        sk::safe_forget();
    }
    void TearDown() override {
        fs::remove_all(dir);
        sk::safe_forget();
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        return out;
    }
};

// A file another user left under the name the daemon writes is refused
// (EPERM), said once, and left as it was: its bytes, owner, mode and inode,
// nothing under the temporary name. The same file of the process's own
// user is replaced: only the owner made the refusal.
TEST_F(SafeFile, AFileOfAnotherUserIsRefusedAndNotWrittenThrough) {
    const bool root = ::geteuid() == 0;
    const fs::path live = dir / "skavreld.prom";
    for (bool exchange : {false, true}) {
        SCOPED_TRACE(exchange ? "exchanged" : "renamed");
        fs::permissions(dir, fs::perms(01777));
        std::ofstream(live) << "theirs 1\n";
        fs::permissions(live, fs::perms(0644));
        // Another user's: as root the file is given away; otherwise the
        // simulated process is given another user.
        if (root) {
            ASSERT_EQ(::chown(live.c_str(), 4321, 4321), 0);
        }
        m.euid = root ? 0 : ::geteuid() + 1;
        struct stat before {};
        ASSERT_EQ(::lstat(live.c_str(), &before), 0);
        m.syslog_lines.clear();

        sk::Fd dir_fd(sk::safe_open_dir(dir.c_str()));
        ASSERT_TRUE(dir_fd);
        const std::string where = dir.string(), name = "skavreld.prom";
        const sk::SafeWrite w{dir_fd.get(), where, name, 0644, exchange, true};
        for (const char* text : {"a 1\n", "b 2\n"})
            EXPECT_EQ(sk::safe_write(w, text), EPERM) << text;
        struct stat after {};
        ASSERT_EQ(::lstat(live.c_str(), &after), 0);
        EXPECT_EQ(slurp(live), "theirs 1\n");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_EQ(names(), std::vector<std::string>{name}) << "nothing left under the temporary name";
        ASSERT_EQ(m.syslog_lines.size(), 1u) << "said once";
        EXPECT_EQ(sim::strip_line_numbers(m.syslog_lines[0].text),
                  "safefile:N(safe_write):refusing to replace " + where + "/" + name +
                      ": a file of another user is there\n");

        // The process's own user's file, as the other's was.
        if (root) {
            ASSERT_EQ(::chown(live.c_str(), 0, 0), 0);
        }
        m.euid = ::geteuid();
        EXPECT_EQ(sk::safe_write(w, "c 3\n"), 0);
        EXPECT_EQ(slurp(live), "c 3\n");
        fs::remove_all(dir);
        fs::create_directories(dir);
        sk::safe_forget();
    }
}

}  // namespace
