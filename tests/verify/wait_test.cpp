// Whatever a verifier waits for (an idle disk, its place in the week, its
// turn), it keeps its place saved and its figures fresh, so that a waiting
// verifier is never taken for a stalled one and a kill loses nothing read.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "verify_fixture.h"

namespace verify_test {
namespace {

constexpr std::int64_t kS = 1'000'000'000;

struct WaitTest : VerifyTest {
    const std::uint64_t rate = 4096;  // one read a slice
    const std::uint64_t capacity = rate * 10080;
    std::uint64_t oldest_figures = 0;  // the most the saved figures aged, seen at each sleep
    std::size_t looks = 0;

    void SetUp() override {
        VerifyTest::SetUp();
        make_device(capacity).latency_ns = 1'000'000;
        sim::add_stat_files(m, dev, 8, 16);
        pace = PaceOptions{};
    }
    // The state as the verifier last saved it, read beside it.
    bool on_disk(VerifyProgress& p) const {
        std::ifstream in(state_path(capacity));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return parse_state(text, identity(capacity), p) == StateCheck::Ok;
    }
    // After every sleep of the verifier, how old its saved figures are.
    void watch_figures() {
        m.on_sleep = [this] {
            VerifyProgress p;
            if (!on_disk(p))
                return;
            looks++;
            if (wall_s() > p.updated)
                oldest_figures = std::max(oldest_figures, wall_s() - p.updated);
        };
    }
};

// Idle for three seconds, then busy for days: it reads thousands of slices
// ahead, then waits for its place in the week. Meanwhile its place is saved
// where it stopped reading and its figures never age past a minute; killed
// then, a new verifier resumes there.
TEST_F(WaitTest, AheadAndThenBusyItKeepsItsPlaceSavedAndItsFiguresFresh) {
    const std::int64_t t0 = m.now_ns;
    dev->others = {{t0 + 3 * kS, t0 + 20000 * kMin, 100, 0, 0}};
    watch_figures();
    EXPECT_EQ(run(capacity, 120).how, sim::Ended::SleepLimit);  // then killed, as by SIGKILL
    const std::size_t read = dev->reads.size();
    // 2.5 s of 1 ms reads, and then nothing: it is thousands of minutes ahead.
    ASSERT_GT(read, 2000u) << "read ahead while idle";
    ASSERT_LT(read, 2600u) << "and then only at its place in the week";
    EXPECT_GT(looks, 100u);
    EXPECT_LE(oldest_figures, 61u) << "figures at most a minute old while it waits";
    VerifyProgress p;
    ASSERT_TRUE(on_disk(p));
    EXPECT_EQ(p.offset, dev->reads.back().offset + rate) << "saved where it stopped reading";
    EXPECT_GE(p.updated + 60, wall_s());
    // Ahead of its week, its next slice is due at its place in the week.
    EXPECT_EQ(p.activity, VerifyActivity::WaitingIdle);
    EXPECT_EQ(p.activity_until, p.pass_started + p.offset / rate * 60);

    m.on_sleep = nullptr;
    m.syslog_lines.clear();
    m.processes_gone();
    run(capacity, 0.5);
    EXPECT_EQ(log_lines().at(1), line("resuming verify of /dev/sdq at byte " + std::to_string(p.offset)));
}

// The last of 256 verifiers started together waits 2,550 s for its first
// read. Its pid and start are in its state at once, and its figures stay
// fresh through the wait.
TEST_F(WaitTest, WaitingItsTurnItIsKnownAliveAtOnce) {
    pace.turn = 255;
    watch_figures();
    const std::int64_t t0 = m.now_ns;
    run(capacity, 0.1);
    VerifyProgress p;
    ASSERT_TRUE(on_disk(p)) << "saved before its turn";
    EXPECT_EQ(p.pid, m.getpid());
    EXPECT_NE(p.started, 0u);
    EXPECT_EQ(p.activity, VerifyActivity::Turn);
    EXPECT_EQ(p.activity_until, static_cast<std::uint64_t>((t0 + m.realtime_offset_ns) / kS) + 2550);
    EXPECT_TRUE(dev->reads.empty());
    EXPECT_TRUE(std::none_of(m.opens.begin(), m.opens.end(), [&](const auto& o) { return o.first == dev_path; }))
        << "what sits at the disk's name is looked at when its turn comes";
    run(capacity, 50);
    ASSERT_FALSE(dev->reads.empty());
    EXPECT_EQ(dev->reads.front().at_ns - t0, 2550 * kS);
    EXPECT_LE(oldest_figures, 61u);
}

}  // namespace
}  // namespace verify_test
