#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon/title.h"
#include "sim/sim_machine.h"
#include "util/log.h"
#include "util/util.h"
#include "verify/verify.h"

namespace {

constexpr std::uint64_t kMiB = 1048576;

// A regular file stands for the block device; the simulator records every read.
struct VerifyTest : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    std::filesystem::path dir;
    std::string dev_path;
    Thing thing{};

    void SetUp() override {
        char tmpl[] = "/tmp/verify_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dev_path = (dir / "disk").string();
        use_syslog = 1;
        thing.block_dev = dev_path.data();
        thing.do_verify = 1;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        use_syslog = 1;
    }

    // The device file, sparse; its size need not be the capacity.
    void make_device(std::uint64_t size) {
        int fd = ::open(dev_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }

    // Forget what earlier cases of a table did.
    void clear_records() {
        m.reads.clear();
        m.sleeps.clear();
        m.syslog_lines.clear();
        m.fadvises.clear();
        m.events.clear();
    }

    // Runs the verifier until the simulated process ends; returns how it ended.
    sim::Ended run(std::uint64_t capacity, long sleeps_allowed, bool through_verify = false) {
        thing.capacity = capacity;
        m.sleep_limit = sleeps_allowed;
        try {
            if (through_verify)
                verify(&thing, 0);
            else
                do_verify(&thing, 0);
        } catch (const sim::Ended& e) {
            return e;
        }
        return sim::Ended{sim::Ended::Exit, -1};  // returned: no process end
    }

    // Log lines with their line numbers taken out: "verify:(label):text".
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& r : m.syslog_lines)
            out.push_back(std::regex_replace(r.text, std::regex("^verify:[0-9]+\\("), "verify:("));
        return out;
    }
};

struct Read {
    std::uint64_t offset;
    std::uint64_t count;
    bool operator==(const Read&) const = default;
};

std::vector<Read> reads_of(const sim::SimMachine& m) {
    std::vector<Read> r;
    for (const auto& [off, n] : m.reads)
        r.push_back({static_cast<std::uint64_t>(off), n});
    return r;
}

// The reads of one full pass at a given rate, as planned.
std::vector<Read> planned_pass(std::uint64_t capacity, std::uint64_t rate) {
    std::vector<Read> r;
    for (std::uint64_t off = 0; off < capacity; off += rate) {
        std::uint64_t left = std::min(rate, capacity - off);
        for (std::uint64_t at = off; left != 0;) {
            std::uint64_t n = std::min(left, kMiB);
            r.push_back({at, n});
            at += n;
            left -= n;
        }
    }
    return r;
}

TEST_F(VerifyTest, WholePassReadsEverySliceAtItsPlaceThenPauses) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t rate;
        std::size_t slices;
    } cases[] = {
        {10080 * 5 + 3, 5, 10081},          // short last slice of the remainder
        {10080 * 10080, 10080, 10080},      // a multiple of a week: no short slice
        {10080 * 10080 + 10079, 10080, 10081},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        clear_records();
        make_device(c.capacity);
        // One pass, its pause, and the first slice of the next pass.
        sim::Ended end = run(c.capacity, static_cast<long>(c.slices) + 1);
        EXPECT_EQ(end.how, sim::Ended::SleepLimit);

        std::vector<Read> want = planned_pass(c.capacity, c.rate);
        ASSERT_EQ(want.size(), c.slices);
        want.push_back({0, c.rate});  // the next pass starts over
        EXPECT_EQ(reads_of(m), want);

        std::vector<unsigned> sleeps(c.slices, 60);
        sleeps.push_back(120);
        sleeps.push_back(60);
        EXPECT_EQ(m.sleeps, sleeps);

        std::string rate = size_text(c.rate);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   "verify:(do_verify):starting verify of " + dev_path + " at " + rate + " per minute\n",
                                   "verify:(do_verify):completed verify of " + dev_path + "\n",
                                   "verify:(do_verify):starting verify of " + dev_path + " at " + rate + " per minute\n",
                               }));
        for (const auto& r : m.syslog_lines)
            EXPECT_EQ(r.priority, 3);

        // Pages read so far are dropped after every slice, always from the start of the pass.
        ASSERT_EQ(m.fadvises.size(), c.slices + 1);
        for (std::size_t k = 0; k < c.slices; k++) {
            EXPECT_EQ(m.fadvises[k].offset, 0);
            EXPECT_EQ(static_cast<std::uint64_t>(m.fadvises[k].len), std::min(c.capacity, (k + 1) * c.rate));
            EXPECT_EQ(m.fadvises[k].advice, POSIX_FADV_DONTNEED);
        }
        EXPECT_EQ(static_cast<std::uint64_t>(m.fadvises[c.slices].len), c.rate);
    }
}

TEST_F(VerifyTest, SlicesAreReadInChunksOfAtMostOneMebibyte) {
    const std::uint64_t rates[] = {1000, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + 1000, 3 * kMiB};
    for (std::uint64_t rate : rates) {
        SCOPED_TRACE(rate);
        clear_records();
        make_device(3 * rate);
        // Two slices, then the process is stopped at the second minute's sleep.
        EXPECT_EQ(run(rate * 10080 + 17, 1).how, sim::Ended::SleepLimit);
        EXPECT_EQ(reads_of(m), planned_pass(2 * rate, rate));
        EXPECT_EQ(m.sleeps, (std::vector<unsigned>{60, 60}));
    }
    // A slice below 1 MiB goes in one read.
    clear_records();
    make_device(10);
    run(kMiB * 10080 - 1, 0);
    ASSERT_EQ(m.reads.size(), 1u);
    EXPECT_EQ(m.reads[0].second, kMiB - 1);
}

// Past 2^31 bytes a minute (disks from about 21.6 TB) nothing may wrap: slice
// offsets, chunk counts and the dropped range all need 64 bits.
TEST_F(VerifyTest, HugeRatesKeepTheirPlannedOffsets) {
    struct Case {
        std::uint64_t rate;
    } cases[] = {{(1ULL << 31) + 5}, {(1ULL << 32) + kMiB}, {1ULL << 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        clear_records();
        // An empty file: every read returns at once, and the first read of each
        // slice shows where the slice was positioned.
        make_device(0);
        EXPECT_EQ(run(c.rate * 10080, 2).how, sim::Ended::SleepLimit);
        const std::uint64_t per_slice = (c.rate + kMiB - 1) / kMiB;
        ASSERT_EQ(m.reads.size(), 3 * per_slice);
        for (std::uint64_t k = 0; k < 3; k++) {
            EXPECT_EQ(static_cast<std::uint64_t>(m.reads[k * per_slice].first), k * c.rate);
            for (std::uint64_t j = 0; j + 1 < per_slice; j++)
                EXPECT_EQ(m.reads[k * per_slice + j].second, kMiB);
            EXPECT_EQ(m.reads[k * per_slice + per_slice - 1].second, c.rate - (per_slice - 1) * kMiB);
            EXPECT_EQ(static_cast<std::uint64_t>(m.fadvises[k].len), (k + 1) * c.rate);
        }
        ASSERT_FALSE(m.syslog_lines.empty());
        EXPECT_NE(m.syslog_lines[0].text.find(std::string(" at ") + size_text(c.rate) + " per minute"), std::string::npos);
    }
}

TEST_F(VerifyTest, ShortReadsDoNotMoveTheSchedule) {
    // The device ends (or fails) half way: later slices still start at their planned place.
    const std::uint64_t rate = 4096;
    make_device(2 * rate + 100);
    EXPECT_EQ(run(rate * 10080, 5).how, sim::Ended::SleepLimit);
    ASSERT_EQ(m.reads.size(), 6u);
    for (std::uint64_t k = 0; k < 6; k++)
        EXPECT_EQ(static_cast<std::uint64_t>(m.reads[k].first), k * rate);
    EXPECT_EQ(log_lines().size(), 1u) << "no message for a short read";
}

TEST_F(VerifyTest, CapacityZeroCompletesEveryPassAtOnce) {
    make_device(0);
    EXPECT_EQ(run(0, 2).how, sim::Ended::SleepLimit);
    EXPECT_TRUE(m.reads.empty());
    EXPECT_EQ(m.sleeps, (std::vector<unsigned>{120, 120, 120}));
    std::vector<std::string> pass = {"verify:(do_verify):starting verify of " + dev_path + " at 0 bytes per minute\n",
                                     "verify:(do_verify):completed verify of " + dev_path + "\n"};
    std::vector<std::string> want;
    for (int i = 0; i < 3; i++)
        want.insert(want.end(), pass.begin(), pass.end());
    EXPECT_EQ(log_lines(), want);
}

// Below one byte a minute the week's rate would be 0 and no pass would ever end.
TEST_F(VerifyTest, TinyDeviceIsReadWholeInOneSliceAndPassesComplete) {
    for (std::uint64_t capacity : {1ULL, 5000ULL, 10079ULL}) {
        SCOPED_TRACE(capacity);
        clear_records();
        make_device(capacity);
        EXPECT_EQ(run(capacity, 3).how, sim::Ended::SleepLimit);
        EXPECT_EQ(reads_of(m), (std::vector<Read>{{0, capacity}, {0, capacity}}));
        EXPECT_EQ(m.sleeps, (std::vector<unsigned>{60, 120, 60, 120}));
        std::string start =
            "verify:(do_verify):starting verify of " + dev_path + " at " + size_text(capacity) + " per minute\n";
        std::string done = "verify:(do_verify):completed verify of " + dev_path + "\n";
        EXPECT_EQ(log_lines(), (std::vector<std::string>{start, done, start, done}));
    }
}

TEST_F(VerifyTest, DeviceThatCannotBeOpenedEndsTheVerifierWithItsReason) {
    // No file at the path.
    EXPECT_EQ(run(10080 * 100, 5).how, sim::Ended::ExitNow);
    EXPECT_TRUE(m.reads.empty());
    EXPECT_TRUE(m.sleeps.empty());
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"verify:(do_verify):can't open " + dev_path + ": No such file or directory\n"}));
    ASSERT_EQ(m.syslog_lines.size(), 1u);
    EXPECT_EQ(m.syslog_lines[0].priority, 3);
    EXPECT_EQ(m.events.back(), "_exit 1");
}

TEST_F(VerifyTest, MissingBlockDeviceIsFatal) {
    thing.block_dev = nullptr;
    EXPECT_EQ(run(10080 * 100, 5).how, sim::Ended::Abort);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"verify:(do_verify):no block_dev\n"}));
    EXPECT_EQ(m.syslog_lines[0].priority, 0);
}

TEST_F(VerifyTest, ListModeSaysWhatItWouldDoAndTouchesNothing) {
    struct Case {
        const char* path;
        std::uint64_t capacity;
        const char* line;
    } cases[] = {
        {"/dev/hda", 80026361856ULL, "verify:(do_verify):would verify /dev/hda at 7.6 Mb per minute\n"},
        {"/dev/sdb", 0, "verify:(do_verify):would verify /dev/sdb at 0 bytes per minute\n"},
        {"/dev/sdc", 5000, "verify:(do_verify):would verify /dev/sdc at 4.9 Kb per minute\n"},
    };
    for (const auto& c : cases) {
        m.syslog_lines.clear();
        std::string path = c.path;
        thing.block_dev = path.data();
        thing.capacity = c.capacity;
        verify(&thing, 1);
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
    }
    for (const auto& e : m.events)
        EXPECT_EQ(e.rfind("syslog ", 0), 0u) << "list mode did " << e;
    EXPECT_TRUE(m.reads.empty());
    EXPECT_TRUE(m.ioctls.empty());
}

TEST_F(VerifyTest, ParentReturnsAtOnceAndForkFailureIsLogged) {
    make_device(10080 * 10);
    m.on_fork = [] { return pid_t{4321}; };
    run(10080 * 10, 0, true);
    EXPECT_EQ(m.events, std::vector<std::string>{"fork"});
    EXPECT_TRUE(m.reads.empty());

    clear_records();
    m.on_fork = [] { return pid_t{-1}; };
    sim::Ended end = run(10080 * 10, 0, true);
    EXPECT_EQ(end.status, -1) << "verify returned";
    EXPECT_EQ(log_lines(), std::vector<std::string>{"verify:(verify):fork\n"});
    EXPECT_EQ(m.syslog_lines[0].priority, 3);
    EXPECT_TRUE(m.reads.empty());
}

TEST_F(VerifyTest, ChildDetachesIdlesRetitlesThenReads) {
    // An argument area for the title, as the kernel lays it out.
    char area[] = "skavreld\0someone@example.org\0PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char* argv[] = {area, area + 9, nullptr};
    title_argv = argv;
    title_end = area + sizeof area - 1;
    m.add_node("/dev/null", std::make_shared<sim::Node>());
    make_device(10080 * 10);
    m.on_fork = [] { return pid_t{0}; };

    EXPECT_EQ(run(10080 * 10, 0, true).how, sim::Ended::SleepLimit);
    title_argv = nullptr;
    title_end = nullptr;

    std::vector<std::string> want = {"fork", "setsid", "chdir /", "dup2 0", "dup2 1", "dup2 2", "ioprio idle"};
    std::vector<std::string> got;
    for (const auto& e : m.events)
        if (e.rfind("syslog ", 0) != 0 && e.rfind("sleep ", 0) != 0)
            got.push_back(e);
    EXPECT_EQ(got, want);
    EXPECT_EQ(m.open_descriptors(), 1) << "/dev/null is opened through the seam and stays open";
    EXPECT_EQ(reads_of(m), (std::vector<Read>{{0, 10}}));

    std::string title(area, sizeof area - 1);
    std::string shown = "skavreld: " + dev_path + " verifying";
    ASSERT_LT(shown.size() + 2, title.size());
    EXPECT_EQ(title.substr(0, shown.size()), shown);
    EXPECT_EQ(title.find_first_not_of(' ', shown.size()), std::string::npos);
    EXPECT_EQ(argv[1], nullptr);
}

TEST_F(VerifyTest, ChildWhoseSetsidFailsEndsAtOnce) {
    make_device(10080 * 10);
    m.on_fork = [] { return pid_t{0}; };
    m.setsid_result = -1;
    sim::Ended end = run(10080 * 10, 5, true);
    EXPECT_EQ(end.how, sim::Ended::ExitNow);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"verify:(verify):setsid failed\n"});
    EXPECT_EQ(m.syslog_lines[0].priority, 3);
    std::vector<std::string> got;
    for (const auto& e : m.events)
        if (e.rfind("syslog ", 0) != 0)
            got.push_back(e);
    EXPECT_EQ(got, (std::vector<std::string>{"fork", "setsid", "_exit 1"}));
    EXPECT_TRUE(m.reads.empty());
}

}  // namespace
