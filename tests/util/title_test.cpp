#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "util/title.h"
#include "sim/sim_machine.h"
#include "sim/text.h"
#include "util/log.h"

namespace {

// Strings laid out as the kernel lays out argv and the environment; gaps are
// spare bytes between two strings.
struct Block {
    std::vector<char> mem;
    std::vector<char*> argv, envp;
    char** saved = environ;

    Block(const std::vector<std::string>& args, const std::vector<std::string>& env, int gap_after_arg = -1) {
        std::string b;
        std::vector<std::size_t> apos, epos;
        for (std::size_t i = 0; i < args.size(); i++) {
            apos.push_back(b.size());
            b += args[i] + '\0';
            if (static_cast<int>(i) == gap_after_arg)
                b += '#';
        }
        for (const auto& e : env) {
            epos.push_back(b.size());
            b += e + '\0';
        }
        mem.assign(b.begin(), b.end());
        for (auto p : apos)
            argv.push_back(mem.data() + p);
        argv.push_back(nullptr);
        for (auto p : epos)
            envp.push_back(mem.data() + p);
        envp.push_back(nullptr);
    }
    ~Block() {
        if (environ != saved) {
            for (char** e = environ; *e; e++)
                std::free(*e);
            std::free(environ);
            environ = saved;
        }
        title_argv = nullptr;
        title_end = nullptr;
    }
    void init() { init_title(static_cast<int>(argv.size()) - 1, argv.data(), envp.data()); }
    std::string area() const { return std::string(mem.data(), title_end - mem.data()); }
};

TEST(Title, SpansArgumentsAndEnvironmentAndKeepsTheEnvironment) {
    Block b({"skavreld", "-p", "/opt"}, {"HOME=/root", "LANG=C"});
    b.init();
    EXPECT_EQ(title_end, b.mem.data() + b.mem.size() - 1);
    set_title("initializing");
    std::string want = "skavreld: initializing";
    std::string area = b.area();
    EXPECT_EQ(area.substr(0, want.size()), want);
    EXPECT_EQ(area.find_first_not_of(' ', want.size()), std::string::npos);
    EXPECT_EQ(b.mem.back(), '\0');
    EXPECT_EQ(b.argv[1], nullptr);
    ASSERT_NE(getenv("HOME"), nullptr);
    EXPECT_STREQ(getenv("HOME"), "/root");
    EXPECT_STREQ(getenv("LANG"), "C");
}

TEST(Title, LongTitleIsCutToLeaveTwoBlanks) {
    Block b({"skavreld", "abc"}, {});
    b.init();
    long len = title_end - b.mem.data();
    ASSERT_EQ(len, 12);
    set_title("%s verifying", "/dev/hda");
    EXPECT_EQ(b.area(), "skavreld:   ");
}

TEST(Title, VerifierTitleLeavesTrailingBlanks) {
    Block b({"skavreld", "-p", "/usr/local", "root@example.org"}, {"PATH=/usr/bin:/bin:/sbin"});
    b.init();
    set_title("%s verifying", "/dev/hda");
    std::string want = "skavreld: /dev/hda verifying";
    EXPECT_EQ(b.area(), want + std::string(b.area().size() - want.size(), ' '));
}

TEST(Title, AreaEndsAtTheFirstGap) {
    Block b({"skavreld", "-l", "after-gap"}, {"X=1"}, 1);
    b.init();
    EXPECT_EQ(title_end, b.argv[1] + 2);
    set_title("sleeping");
    EXPECT_STREQ(b.argv[0], "skavreld:  ");  // cut to the area less two, then two blanks
    EXPECT_EQ(b.mem[12], '#');
    EXPECT_STREQ(b.mem.data() + 13, "after-gap");
}

// An allocation fails part way through the copy: the fatal line is written,
// and the process ends, with the whole old environment, never with a vector
// that is still being filled.
TEST(Title, EnvironmentIsSwitchedOnlyWhenCopiedWhole) {
    Block b({"skavreld", "-f"}, {"HOME=/root", "LANG=C", "TZ=UTC"});
    sim::SimMachine m;
    m.malloc_limit = 2;  // the vector and HOME
    use_syslog = 1;
    char** before = environ;
    {
        sim::Installed guard(m);
        EXPECT_THROW(b.init(), sim::Ended);
    }
    char** after = environ;
    environ = before;  // whatever happened, the test process goes on with its own
    for (void* p : m.allocations)
        std::free(p);

    EXPECT_EQ(after, before);
    ASSERT_EQ(m.syslog_lines.size(), 1u);
    EXPECT_EQ(sim::strip_line_numbers(m.syslog_lines[0].text), "util:N(xalloc):xalloc(7) failed\n");
    EXPECT_EQ(m.events.back(), "abort");
}

TEST(Title, NothingChangesWithoutAnArea) {
    Block b({}, {"A=1"});
    b.init();
    EXPECT_EQ(title_end, nullptr);
    set_title("initializing");
    EXPECT_STREQ(getenv("A"), "1");

    Block tiny({"s"}, {});
    tiny.init();
    set_title("initializing");  // an area of one byte holds no title
    EXPECT_STREQ(tiny.argv[0], "s");
}

}  // namespace
