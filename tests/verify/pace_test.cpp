// Idle-aware pacing against a simulated disk whose /sys statistics count the
// verifier's own reads and others' I/O.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "verify/pace.h"
#include "verify_fixture.h"

namespace verify_test {
namespace {

using Others = sim::BlockDevice::OthersIo;
using Read = sim::BlockDevice::Read;
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::uint64_t kRead = kPacedRead;

// When each read began, from t0.
std::vector<std::int64_t> read_times(const sim::BlockDevice& d, std::int64_t t0) {
    std::vector<std::int64_t> t;
    for (const auto& r : d.reads)
        t.push_back(r.at_ns - t0);
    return t;
}

TEST(DiskStat, FieldsOfEveryKernelLayoutAndNothingElse) {
    DiskStat st;
    // Since 5.5: 17 fields; 4.18: 15; before: 11.
    ASSERT_TRUE(parse_disk_stat("  100 2 3000 4 50 6 700 8 1 10 11 12 13 14 15 16 17\n", st));
    EXPECT_EQ(st.read_sectors, 3000u);
    EXPECT_EQ(st.writes, 50u);
    EXPECT_EQ(st.write_sectors, 700u);
    EXPECT_EQ(st.in_flight, 1u);
    EXPECT_EQ(st.discards, 12u);
    EXPECT_EQ(st.flushes, 16u);
    ASSERT_TRUE(parse_disk_stat("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n", st));
    EXPECT_EQ(st.flushes, 0u);
    EXPECT_EQ(st.discards, 12u);
    ASSERT_TRUE(parse_disk_stat("1 2 3 4 5 6 7 8 9 10 11\n", st));
    EXPECT_EQ(st.discards, 0u);
    for (const char* bad : {"", "1 2 3 4 5 6 7 8 9 10\n", "1 2 3 4 5 6 7 8 9 10 11 12\n", "stat\n"})
        EXPECT_FALSE(parse_disk_stat(bad, st)) << bad;
}

struct PaceTest : VerifyTest {
    // A disk of rate x 10080 bytes with the kernel's statistics files, read
    // at 1 ms a request; no state kept.
    void paced_device(std::uint64_t rate) {
        make_device(rate * 10080).latency_ns = 1'000'000;
        sim::add_stat_files(m, dev, 8, 16);
        thing.serial = nullptr;
        pace = PaceOptions{};
    }
};

// The simulated stat file counts what the kernel counts: the verifier's own
// sectors, others' requests and what is in flight.
TEST_F(PaceTest, StatFilesCountOwnReadsAndOthers) {
    paced_device(kMiB);
    dev->others.push_back({m.now_ns, m.now_ns + 10 * kS, 100, 10, 2});
    run(kMiB * 10080, 0.01);
    ASSERT_FALSE(dev->reads.empty());
    std::uint64_t own = 0;
    for (const Read& r : dev->reads)
        own += r.count / 512;
    DiskStat st;
    ASSERT_TRUE(parse_disk_stat(dev->stat_text(), st)) << dev->stat_text();
    const std::uint64_t ran = static_cast<std::uint64_t>(m.now_ns - dev->others[0].from_ns);
    ASSERT_GT(ran, 100'000'000u);
    EXPECT_EQ(st.read_sectors, own + ran * 100 / 1'000'000'000 * 8);
    EXPECT_EQ(st.writes, ran * 10 / 1'000'000'000);
    EXPECT_EQ(st.in_flight, 2u);
    EXPECT_EQ(dev->inflight_text(), "       2        0\n");
}

// Through the page cache the kernel reads the pages a read spans that are
// not cached yet, the last one only up to the device's end, and counts
// what it read.
TEST_F(PaceTest, StatFilesCountThePagesTheCacheReads) {
    make_device(3 * 4096 + 1024);
    sim::add_stat_files(m, dev, 8, 16);
    const int fd = m.open(dev_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8192];
    struct Step {
        off_t offset;
        size_t count;
        bool drop_first;  // the pages before are dropped first
        std::uint64_t reads, sectors;  // counted so far
    };
    const Step steps[] = {
        {2048, 4096, false, 1, 16},      // two pages for one
        {4096, 4096, false, 1, 16},      // cached: the disk is not read
        {6144, 4096, false, 2, 24},      // one page cached, one read
        {4096, 512, true, 3, 32},        // dropped: read again
        {3 * 4096, 4096, false, 4, 34},  // up to the end only
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.offset);
        if (s.drop_first) {
            ASSERT_EQ(m.posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        }
        ASSERT_GT(m.pread(fd, buf, s.count, s.offset), 0);
        DiskStat st;
        ASSERT_TRUE(parse_disk_stat(dev->stat_text(), st));
        EXPECT_EQ(dev->own_reads, s.reads);
        EXPECT_EQ(st.read_sectors, s.sectors);
    }
    m.close(fd);
}

// While others' I/O (completed reads, writes, or a request in flight) goes
// on, slices are read at their schedule, in 1 MiB reads; once the disk has
// been idle for the window the verifier reads ahead, back to back, in the
// smaller reads; when others come back it waits again, ahead of its
// schedule.
TEST_F(PaceTest, OthersMakeItKeepItsScheduleAndIdleLetsItReadAhead) {
    const Others shapes[] = {{0, 0, 200, 0, 0}, {0, 0, 0, 50, 0}, {0, 0, 0, 0, 1}};
    for (const Others& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.reads_per_s) + " " + std::to_string(shape.writes_per_s) + " " +
                     std::to_string(shape.in_flight));
        fresh();
        paced_device(kReadChunk);  // one read a slice at the schedule, four ahead
        const std::int64_t t0 = m.now_ns;
        Others busy = shape, again = shape;
        busy.from_ns = t0 - kS;
        busy.to_ns = t0 + 3 * kMin;
        again.from_ns = t0 + 3 * kMin + 2 * kS;
        again.to_ns = t0 + 60 * kMin;
        dev->others = {busy, again};
        run(kReadChunk * 10080, 10);
        const std::vector<std::int64_t> t = read_times(*dev, t0);
        ASSERT_GT(t.size(), 4u);
        // Four slices at the schedule, the last as the others end.
        for (std::size_t i = 0; i < 4; i++)
            ASSERT_EQ(t[i], static_cast<std::int64_t>(i) * kMin) << i;
        // Idle from 3 minutes on: ahead once the window has passed.
        EXPECT_GE(t[4], 3 * kMin + kIdleWindowNs);
        EXPECT_LE(t[4], 3 * kMin + kIdleWindowNs + 4 * kLookNs);
        for (std::size_t i = 5; i < t.size(); i++)
            ASSERT_EQ(t[i] - t[i - 1], 1'000'000) << i;
        // Busy again: nothing more in the run (it is hundreds of slices ahead).
        EXPECT_LE(t.back(), 3 * kMin + 2 * kS + kLookNs);
        EXPECT_GT(t.size(), 1000u);
        // Given back for each wait of a minute at the schedule; reading
        // ahead, it keeps only what its reads use.
        EXPECT_EQ(m.released_bytes, 4 * kReadChunk + (kReadChunk - kRead));
        // Every read in its place: 1 MiB at the schedule, the smaller size ahead.
        for (std::size_t i = 0; i < dev->reads.size(); i++) {
            const Read want = i < 4 ? Read{i * kReadChunk, kReadChunk, true, 0, 0}
                                    : Read{4 * kReadChunk + (i - 4) * kRead, kRead, true, 0, 0};
            ASSERT_EQ(dev->reads[i], want) << i;
        }
    }
}

// The disk's counts include the verifier's own reads as the kernel makes
// them: through the page cache whole pages, so a slice whose offset is not
// on a page boundary reads part of a page more than it asked for. An idle
// disk is read ahead whatever the slices' offsets and the way of reading.
TEST_F(PaceTest, AnIdleDiskIsReadAheadWhateverItsSlicesOffsets) {
    struct Case {
        std::uint64_t rate;  // a slice's bytes
        bool buffered;
    };
    for (const Case c : {Case{kRead, true}, Case{kRead + 512, true}, Case{kRead + 2048 + 512, true},
                         Case{kRead + 512, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.buffered ? " buffered" : " direct"));
        fresh();
        paced_device(c.rate);
        dev->direct_refused_at_open = c.buffered;
        run(c.rate * 10080, 3);
        ASSERT_FALSE(dev->reads.empty());
        EXPECT_EQ(dev->reads.front().direct, !c.buffered);
        const Read& last = dev->reads.back();
        EXPECT_EQ(last.offset + last.count, c.rate * 10080)
            << dev->reads.size() << " reads in 3 idle minutes, the last at " << last.offset;
        EXPECT_EQ(log_lines().back(), line("completed verify of /dev/sdq"));
        // The first read at the schedule, the rest back to back from the
        // first window's end: no look found the disk busy.
        const std::vector<std::int64_t> t = read_times(*dev, dev->reads.front().at_ns);
        ASSERT_GT(t.size(), 2u);
        EXPECT_EQ(t[1], kIdleWindowNs + 1'000'000);
        for (std::size_t i = 2; i < t.size(); i++)
            ASSERT_EQ(t[i] - t[i - 1], 1'000'000) << i;
    }
}

// The kernel may count a read only after the reader has its data: a look
// that misses the verifier's last read and the next that shows it are not
// others at work. Others read for the first minute; then the disk is idle,
// and it is read ahead as when every count is in at once.
TEST_F(PaceTest, ACountThatComesLateIsNotOthersAtWork) {
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "counted late" : "counted at once");
        fresh();
        paced_device(kRead);
        dev->counts_late = late;
        const std::int64_t t0 = m.now_ns;
        dev->others = {{t0 - kS, t0 + kMin, 100, 0, 0}};
        run(kRead * 10080, 2);
        const std::vector<std::int64_t> t = read_times(*dev, t0);
        ASSERT_GT(t.size(), 3u);
        EXPECT_EQ(t[0], 0);
        EXPECT_EQ(t[1], kMin);
        // Others' last reads may show with the verifier's read at a minute,
        // a look later.
        EXPECT_GE(t[2], kMin + kIdleWindowNs);
        EXPECT_LE(t[2], kMin + kIdleWindowNs + 3 * kLookNs);
        for (std::size_t i = 3; i < t.size(); i++)
            ASSERT_EQ(t[i] - t[i - 1], 1'000'000) << i;
        EXPECT_EQ(log_lines().back(), line("completed verify of /dev/sdq"));
    }
}

// Through the page cache, a chunk that fails is read again block by block:
// each page once from the disk, the rest of its blocks from the cache. The
// verifier counts as much of its own, and so others who begin to read just
// after find it waiting for its schedule at once, not after the pass has
// been read ahead under them.
TEST_F(PaceTest, BlocksReadAgainFromTheCacheHideNoneOfOthersReads) {
    paced_device(kRead);
    dev->direct_refused_at_open = true;
    const std::uint64_t blocks = kRead / 512;
    dev->bad_blocks = {2000 * blocks};
    const std::int64_t t0 = m.now_ns, others_from = t0 + 5 * kS;
    dev->others = {{others_from, t0 + 60 * kMin, 20, 0, 0}};
    run(kRead * 10080, 1);
    const std::vector<std::int64_t> t = read_times(*dev, t0);
    ASSERT_GT(t.size(), 4000u);
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], line("read error on /dev/sdq at block " + std::to_string(2000 * blocks) +
                             ": Input/output error"))
        << "met ahead, through the cache";
    // Others' first request completes 50 ms in; the next look sees it.
    EXPECT_LE(t.back(), others_from - t0 + 50'000'000 + 2'000'000) << t.size() << " reads";
}

// A stall puts the verifier behind the week: under load it reads a slice a
// minute from there (the least pace, no burst); an idle spell lets it catch
// up and run ahead; then under load it waits for its place in the week; the
// pass ends within its week and the next starts on the schedule.
TEST_F(PaceTest, FallsBehindCatchesUpAndFinishesInItsWeek) {
    const std::uint64_t rate = 4096;  // one read a slice
    paced_device(rate);
    thing.serial = serial.data();
    dev->stalls[1] = 30 * kMin;
    // Through its days of waiting ahead, as through the pass: its figures at
    // most a minute old, its place saved where it stopped reading.
    std::uint64_t oldest = 0;
    std::size_t misplaced = 0;
    std::int64_t looked = 0;
    m.on_sleep = [&] {
        if (m.now_ns - looked < 20 * kS)
            return;  // often enough to see a minute's figures age
        looked = m.now_ns;
        std::ifstream in(state_path(rate * 10080));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        VerifyProgress p;
        if (parse_state(text, identity(rate * 10080), p) != StateCheck::Ok)
            return;
        if (p.passes == 0 && wall_s() > p.updated)
            oldest = std::max(oldest, wall_s() - p.updated);
        // Saved at the slice after the last read, or at the pass's end.
        const std::uint64_t read = dev->reads.empty() ? 0 : dev->reads.back().offset + rate;
        // A wait of more than a moment begins with a save.
        const bool waiting = dev->reads.empty() || m.now_ns - dev->reads.back().at_ns > 2 * kS;
        if (p.passes == 0 && waiting && p.offset != read % (rate * 10080))
            misplaced++;
    };
    const std::int64_t t0 = m.now_ns;
    const std::int64_t idle_from = t0 + 100 * kMin, idle_to = idle_from + 5 * kS;
    dev->others = {{t0 - kS, idle_from, 100, 0, 0}, {idle_to, t0 + 20000 * kMin, 100, 0, 0}};
    EXPECT_EQ(run(rate * 10080, 10082.5).how, sim::Ended::SleepLimit);
    const std::vector<std::int64_t> t = read_times(*dev, t0);
    ASSERT_EQ(t.size(), 10081u);  // a pass and the next one's first read
    // Behind by the stall: a slice a minute from where the stall left it.
    EXPECT_EQ(t[1], 1 * kMin);
    for (std::size_t k = 2; k < 70; k++)
        ASSERT_EQ(t[k], 31 * kMin + 1'000'000 + static_cast<std::int64_t>(k - 2) * kMin) << k;
    // Idle: the slice due at 100 minutes, then back to back from the
    // window's end until the others return.
    std::size_t k = 71;
    EXPECT_EQ(t[k - 1], 99 * kMin + 1'000'000);
    EXPECT_EQ(t[k], 100 * kMin + 1'000'000);
    EXPECT_GE(t[k + 1], 100 * kMin + kIdleWindowNs);
    EXPECT_LE(t[k + 1], 100 * kMin + kIdleWindowNs + 2 * kLookNs);
    std::size_t ahead = k + 1;
    while (t[ahead] < 100 * kMin + 6 * kS)
        ahead++;
    EXPECT_GT(ahead, 4000u);
    // Then each slice at its place in the week, no earlier.
    for (std::size_t j = ahead; j < 10080; j++)
        ASSERT_EQ(t[j], static_cast<std::int64_t>(j) * kMin) << j;
    // The next pass on the schedule: after the week's last minute and the pause.
    EXPECT_EQ(t[10080], (10080 + 2) * kMin);
    EXPECT_EQ(log_lines()[1], line("completed verify of /dev/sdq"));
    m.on_sleep = nullptr;
    EXPECT_LE(oldest, 61u);
    EXPECT_EQ(misplaced, 0u);
}

// Where the kernel says nothing usable, the verifier paces as with fixed
// pacing: no stat file, a stacked device, a RAID controller's unit.
TEST_F(PaceTest, WithoutUsableStatisticsItReadsAtTheScheduleOnly) {
    enum What { NoFile, Stacked, ControllerUnit, Usable };
    for (What what : {NoFile, Stacked, ControllerUnit, Usable}) {
        SCOPED_TRACE(what);
        fresh();
        make_device(kRead * 10080).latency_ns = 1'000'000;
        thing.serial = nullptr;
        pace = PaceOptions{};
        std::string smart = "/dev/twa0 -d 3ware,1";
        thing.smart_dev = what == ControllerUnit ? smart.data() : nullptr;
        if (what != NoFile)
            sim::add_stat_files(m, dev, 8, 16);
        m.dirs.clear();
        if (what == Stacked)
            m.dirs["/sys/dev/block/8:16/slaves"] = {"sda", "sdb"};
        const std::int64_t t0 = m.now_ns;
        run(kRead * 10080, 2.5);
        const std::vector<std::int64_t> t = read_times(*dev, t0);
        if (what == Usable) {
            EXPECT_GT(t.size(), 100u) << "an idle disk is read ahead";
        } else {
            EXPECT_EQ(t, (std::vector<std::int64_t>{0, kMin, 2 * kMin}));
        }
    }
    thing.smart_dev = nullptr;
}

// The disk's stat file until gone_ns; from then on its name no longer
// opens (the device left /sys), or its reads fail.
class GoingStatFile final : public sim::Node {
public:
    GoingStatFile(const sim::SimMachine& m, std::shared_ptr<sim::BlockDevice> d, std::int64_t gone_ns, bool unopenable)
        : m_(m), device_(std::move(d)), gone_ns_(gone_ns), unopenable_(unopenable) {}
    int open_errno() const override {
        looks_gone += gone();
        return unopenable_ && gone() ? ENOENT : 0;
    }
    bool text(std::string& out) const override {
        out = device_->stat_text();
        return !gone();
    }
    mode_t file_type() const override { return S_IFREG; }
    mutable std::size_t looks_gone = 0;  // opens since it went

private:
    bool gone() const { return m_.now_ns >= gone_ns_; }
    const sim::SimMachine& m_;
    std::shared_ptr<sim::BlockDevice> device_;
    std::int64_t gone_ns_;
    bool unopenable_;
};

// A stat file that goes away during a pass read ahead: the verifier reads
// on at its schedule, each slice at its place in the week, without looking
// for the file again, and does not end.
TEST_F(PaceTest, AStatFileThatGoesAwayLeavesTheSchedule) {
    for (bool unopenable : {true, false}) {
        SCOPED_TRACE(unopenable ? "no longer opens" : "reads fail");
        fresh();
        paced_device(kRead);
        const std::int64_t t0 = m.now_ns, gone = t0 + 3 * kS;
        auto file = std::make_shared<GoingStatFile>(m, dev, gone, unopenable);
        m.add_node("/sys/dev/block/8:16/stat", file);
        EXPECT_EQ(run(kRead * 10080, 4000).how, sim::Ended::SleepLimit);
        const std::vector<std::int64_t> t = read_times(*dev, t0);
        std::size_t k = 0;
        while (k < t.size() && t[k] < gone - t0)
            k++;
        ASSERT_GT(k, 2000u) << "read ahead until then";
        ASSERT_LT(k + 10, t.size());
        for (std::size_t i = k; i < t.size(); i++)
            ASSERT_EQ(t[i], static_cast<std::int64_t>(i) * kMin) << i;
        EXPECT_EQ(file->looks_gone, 1u) << "looked for again after it went";
        for (const std::string& l : log_lines())
            EXPECT_EQ(l.find("can't"), std::string::npos) << l;
    }
}

// Read ahead on an idle disk, a pass of 10,080 slices takes seconds: the
// state is saved at most every half minute meanwhile, not at each slice.
// The pass then rests until its week is over, saving once a minute as a
// pass on schedule does (figures that stop would mean a stalled verifier),
// with its buffer given back to the system. A verifier started again
// meanwhile (a reload) rests on: the next pass waits for its week.
TEST_F(PaceTest, AheadItSavesHalfMinutelyAndRestsWithFreshFiguresAndNoBuffer) {
    paced_device(kRead);
    thing.serial = serial.data();
    const std::uint64_t capacity = kRead * 10080;
    auto saves = [&] {
        std::size_t n = 0;
        for (const auto& v : {m.renames, m.exchanges})
            for (const auto& [from, to] : v)
                n += to == state_path(capacity).string();
        return n;
    };
    EXPECT_EQ(run(capacity, 10.5).how, sim::Ended::SleepLimit);
    EXPECT_EQ(dev->reads.size(), 10080u) << "a pass read ahead, then a rest";
    EXPECT_LT(dev->reads.back().at_ns - dev->reads.front().at_ns, kMin / 4);
    // The first save, one a half minute ahead, the pass's end, ten at rest.
    EXPECT_GE(saves(), 11u);
    EXPECT_LE(saves(), 14u);
    VerifyProgress p = saved_state(capacity);
    EXPECT_EQ(p.passes, 1u);
    EXPECT_EQ(p.offset, 0u);
    EXPECT_GE(p.updated + 60, wall_s()) << "saved within the last minute while resting";
    EXPECT_EQ(p.activity, VerifyActivity::Resting);
    EXPECT_EQ(p.activity_until, next_pass_due(p)) << "the rest ends when the status says the next pass is due";
    EXPECT_EQ(m.released_bytes, 1024 * 1024u) << "given back once: for the rest, not between reads ahead";

    run(capacity, 5);
    EXPECT_EQ(dev->reads.size(), 10080u) << "started again, it rests on";
    p = saved_state(capacity);
    EXPECT_EQ(p.passes, 1u);
    EXPECT_GE(p.updated + 60, wall_s());
}

// Read ahead for minutes (20 ms a slice): the slices read ahead are saved
// every half minute, never closer together, except a slice that met
// unreadable blocks or passed over a bad area, which is saved at once.
// Slices 3000 (whose mail goes out) and 5000 have an unreadable block each;
// a bad area begins late in slice 8000 and runs into slice 8001, which is
// passed over whole without a block of its own found unreadable.
TEST_F(PaceTest, AheadForMinutesItSavesEveryHalfMinuteAndAtOnceWhatASliceMet) {
    paced_device(kRead);
    dev->latency_ns = 0;
    dev->bytes_per_second = kRead * 50;  // a block read one by one costs its share only
    thing.serial = serial.data();
    const std::uint64_t capacity = kRead * 10080, blocks = kRead / 512;
    dev->bad_blocks = {3000 * blocks + 100, 5000 * blocks + 300, 8001 * blocks};
    for (std::uint64_t b = blocks - 32; b < blocks - 16; b++)
        dev->bad_blocks.insert(8000 * blocks + b);
    struct Save {
        std::int64_t at;
        VerifyProgress p;
    };
    std::vector<Save> saves;
    const std::string dir = state_dir().string() + "/";
    m.on_file_call = [&](const std::string& call, const std::string& path) {
        if (call != "fsync" || path.rfind(dir, 0) != 0)
            return;
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        VerifyProgress p;
        if (parse_state(text, identity(capacity), p) == StateCheck::Ok)
            saves.push_back({m.now_ns, p});
    };
    const std::int64_t t0 = m.now_ns;
    EXPECT_EQ(run(capacity, 6).how, sim::Ended::SleepLimit);
    m.on_file_call = nullptr;
    ASSERT_EQ(saved_state(capacity).passes, 1u) << "a pass read ahead";
    ASSERT_GT(dev->reads.back().at_ns - t0, 3 * kMin) << "for minutes";
    // The first save of each slice saved in the pass.
    std::vector<Save> pass;
    for (const Save& v : saves)
        if (v.p.passes == 0 && v.p.offset != 0 && (pass.empty() || pass.back().p.offset != v.p.offset))
            pass.push_back(v);
    ASSERT_GT(pass.size(), 6u);
    std::vector<std::uint64_t> at_once;
    for (std::size_t i = 1; i < pass.size(); i++) {
        const Save &a = pass[i - 1], &b = pass[i];
        SCOPED_TRACE("slice ending at " + std::to_string(b.p.offset / kRead) + ", " + place(b.p));
        const bool met = b.p.bad_blocks != a.p.bad_blocks || b.p.skipped_blocks != a.p.skipped_blocks;
        if (met)
            at_once.push_back(b.p.offset / kRead);
        else
            EXPECT_GE(b.at - a.at, kMin / 2);
        EXPECT_LE(b.at - a.at, kMin / 2 + kS) << "none of its reading ahead is left unsaved long";
    }
    EXPECT_EQ(at_once, (std::vector<std::uint64_t>{3001, 5001, 8001, 8002}));
    const VerifyProgress end = pass.back().p;
    EXPECT_EQ(end.bad_blocks, 18u);
    EXPECT_EQ(end.skipped_blocks, 16 + blocks) << place(end);
}

// Verifiers started together make their first reads their turn x 10 s in.
TEST_F(PaceTest, FirstReadWaitsItsTurn) {
    for (unsigned turn : {0u, 1u, 5u}) {
        SCOPED_TRACE(turn);
        fresh();
        paced_device(kRead);
        pace.turn = turn;
        const std::int64_t t0 = m.now_ns;
        run(kRead * 10080, (10.0 * turn + 0.2) / 60);
        ASSERT_FALSE(dev->reads.empty());
        EXPECT_EQ(dev->reads.front().at_ns - t0, kTurnNs * turn);
        EXPECT_EQ(log_lines().front(), line("starting verify of /dev/sdq at 256.0 Kb per minute"));
    }
}

}  // namespace
}  // namespace verify_test
