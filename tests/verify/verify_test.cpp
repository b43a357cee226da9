#include <algorithm>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "util/title.h"
#include "util/util.h"
#include "verify_fixture.h"

namespace verify_test {
namespace {

using Read = sim::BlockDevice::Read;

// The reads of slices [first, last) at a rate, as planned: each slice widened
// to whole blocks and read in chunks of at most 1 MiB.
std::vector<Read> planned(std::uint64_t capacity, std::uint64_t rate, unsigned block, std::uint64_t first,
                          std::uint64_t last, bool direct = true) {
    std::vector<Read> r;
    for (std::uint64_t k = first; k < last && k * rate < capacity; k++) {
        std::uint64_t from = k * rate / block * block;
        std::uint64_t to = (k * rate + std::min(rate, capacity - k * rate) + block - 1) / block * block;
        for (std::uint64_t at = from; at < to; at += kMiB)
            r.push_back({at, std::min(kMiB, to - at), direct, 0, 0});
    }
    return r;
}

// When each read began, relative to t0, in ns.
std::vector<std::int64_t> read_times(const sim::BlockDevice& d, std::int64_t t0) {
    std::vector<std::int64_t> t;
    for (const auto& r : d.reads)
        t.push_back(r.at_ns - t0);
    return t;
}

TEST_F(VerifyTest, WholePassReadsEverySliceAtItsPlaceOncePerMinuteThenPauses) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t rate;
        std::uint64_t slices;
    } cases[] = {
        {10080 * 5 + 3, 5, 10081},      // short last slice of the remainder
        {10080 * 10080, 10080, 10080},  // a multiple of a week: no short slice
        {10080 * 10080 + 10079, 10080, 10081},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        fresh();
        make_device(c.capacity);
        thing.serial = nullptr;  // no state kept: ten thousand slices of file writes prove nothing here
        const std::int64_t t0 = m.now_ns;
        // One pass, its pause, and the first slice of the next pass.
        EXPECT_EQ(run(c.capacity, static_cast<double>(c.slices) + 2.5).how, sim::Ended::SleepLimit);

        std::vector<Read> want = planned(c.capacity, c.rate, 512, 0, c.slices);
        ASSERT_EQ(want.size(), c.slices);
        want.push_back(want.front());  // the next pass starts over
        EXPECT_EQ(dev->reads, want);
        // Slice k at minute k; the next pass two minutes after the last slice's minute.
        for (std::uint64_t k = 0; k < c.slices; k++)
            ASSERT_EQ(dev->reads[k].at_ns - t0, static_cast<std::int64_t>(k) * kMin) << k;
        EXPECT_EQ(dev->reads.back().at_ns - t0, static_cast<std::int64_t>(c.slices + 2) * kMin);
        EXPECT_EQ(m.sleeps, std::vector<unsigned>{120});

        std::string rate = size_text(c.rate);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   line("starting verify of /dev/sdq at " + rate + " per minute"),
                                   line("completed verify of /dev/sdq"),
                                   line("starting verify of /dev/sdq at " + rate + " per minute"),
                               }));
        for (const auto& r : m.syslog_lines)
            EXPECT_EQ(r.priority, 3);
    }
}

// A minute's slice goes in 1 MiB reads spread evenly over the minute.
TEST_F(VerifyTest, SlicesAreReadInChunksOfAtMostOneMebibyteSpreadOverTheMinute) {
    const std::uint64_t rates[] = {1000, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + 1000, 3 * kMiB + kMiB / 2};
    for (std::uint64_t rate : rates) {
        SCOPED_TRACE(rate);
        fresh();
        const std::uint64_t capacity = rate * 10080 + 17;
        make_device(capacity);
        const std::int64_t t0 = m.now_ns;
        // Two slices; the process is stopped before the third minute.
        EXPECT_EQ(run(capacity, 1.999).how, sim::Ended::SleepLimit);
        EXPECT_EQ(dev->reads, planned(capacity, rate, 512, 0, 2));
        std::vector<std::int64_t> want;
        for (std::int64_t k = 0; k < 2; k++) {
            std::int64_t n = static_cast<std::int64_t>(planned(capacity, rate, 512, k, k + 1).size());
            for (std::int64_t i = 0; i < n; i++)
                want.push_back(k * kMin + i * kMin / n);
        }
        EXPECT_EQ(read_times(*dev, t0), want);
    }
}

// A disk too slow for the pacing is read back to back, and the next slice
// starts when this one is done, never before its minute; slices stay at k x rate.
TEST_F(VerifyTest, SlowDiskReadsBackToBackAndTheNextSliceWaitsForIt) {
    const std::uint64_t rate = 3 * kMiB;
    const std::uint64_t capacity = rate * 10080;
    const std::int64_t s = 1'000'000'000;
    struct Case {
        std::int64_t chunk_s;  // seconds one 1 MiB read takes
        std::vector<std::int64_t> starts;
    } cases[] = {
        {10, {0, 20 * s, 40 * s, 60 * s, 80 * s, 100 * s}},    // keeps up: paced
        {25, {0, 25 * s, 50 * s, 75 * s, 100 * s, 125 * s}},   // slower than the pacing, faster than a minute
        {30, {0, 30 * s, 60 * s, 90 * s, 120 * s, 150 * s}},   // a slice takes 90 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk_s);
        fresh();
        make_device(capacity).bytes_per_second = kMiB / static_cast<std::uint64_t>(c.chunk_s);
        const std::int64_t t0 = m.now_ns;
        run(capacity, 2.99);
        ASSERT_GE(dev->reads.size(), 6u);
        dev->reads.resize(6);
        EXPECT_EQ(dev->reads, planned(capacity, rate, 512, 0, 2));
        std::vector<std::int64_t> got = read_times(*dev, t0);
        for (auto& t : got)
            t = (t + s / 2) / s * s;  // the bandwidth rounds to whole ns
        EXPECT_EQ(got, c.starts);
    }
}

// Past 2^31 bytes a minute (disks from about 21.6 TB) nothing may wrap.
TEST_F(VerifyTest, HugeRatesKeepTheirPlannedOffsets) {
    for (std::uint64_t rate : {(1ULL << 31) + 5, (1ULL << 32) + kMiB, 1ULL << 33}) {
        SCOPED_TRACE(rate);
        fresh();
        // An empty device: the first read of each slice meets its end, and
        // shows where the slice was placed.
        make_device(0);
        const std::int64_t t0 = m.now_ns;
        EXPECT_EQ(run(rate * 10080, 2.5).how, sim::Ended::SleepLimit);
        ASSERT_EQ(dev->reads.size(), 3u);
        for (std::uint64_t k = 0; k < 3; k++) {
            EXPECT_EQ(dev->reads[k].offset, k * rate / 512 * 512);
            EXPECT_EQ(dev->reads[k].at_ns - t0, static_cast<std::int64_t>(k) * kMin);
        }
        ASSERT_FALSE(m.syslog_lines.empty());
        EXPECT_EQ(log_lines()[0], line(std::string("starting verify of /dev/sdq at ") + size_text(rate) + " per minute"));
    }
}

// Direct reads, widened to whole blocks of the device's own size, leave the
// page cache exactly as it was.
TEST_F(VerifyTest, DirectReadsOfWholeBlocksLeaveThePageCacheAlone) {
    for (unsigned block : {512u, 4096u}) {
        SCOPED_TRACE(block);
        fresh();
        const std::uint64_t rate = 3 * kMiB + 1234;
        const std::uint64_t capacity = rate * 10080;
        make_device(capacity, block);
        dev->cached = {0, 5, 2000, 4000};  // someone else's pages
        run(capacity, 2.99);
        EXPECT_EQ(dev->reads, planned(capacity, rate, block, 0, 3));
        EXPECT_EQ(dev->cached, (std::set<std::uint64_t>{0, 5, 2000, 4000}));
        EXPECT_TRUE(m.fadvises.empty());
        const auto disk = std::find_if(m.opens.begin(), m.opens.end(), [&](const auto& o) { return o.first == dev_path; });
        ASSERT_NE(disk, m.opens.end());
        EXPECT_EQ(disk->second & (O_DIRECT | O_ACCMODE), O_DIRECT | O_RDONLY);
        EXPECT_EQ(log_lines().size(), 1u);
    }
}

// Where O_DIRECT is refused the reads go through the page cache, which keeps
// no read-ahead and loses only what was just read.
TEST_F(VerifyTest, RefusedDirectReadsFallBackToBufferedReadsThatDropOnlyTheirRange) {
    for (bool at_open : {true, false}) {
        SCOPED_TRACE(at_open);
        fresh();
        // Slice edges inside pages: the pages read there must go as well.
        const std::uint64_t rate = 2 * kMiB + 1000;
        const std::uint64_t capacity = rate * 10080;
        make_device(capacity);
        dev->direct_refused_at_open = at_open;
        dev->direct_refused_at_read = !at_open;
        // Pages of others: one inside the first slice, two beyond what is read.
        dev->cached = {100, 5000, 9000};
        run(capacity, 1.99);

        std::vector<Read> want = planned(capacity, rate, 512, 0, 2, false);
        if (!at_open)
            want.insert(want.begin(), Read{0, kMiB, true, 0, 0});  // refused, then read again
        EXPECT_EQ(dev->reads, want);
        EXPECT_EQ(dev->cached, (std::set<std::uint64_t>{5000, 9000}));
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   line(at_open ? "direct reads of /dev/sdq refused, reading through the page cache"
                                                : "starting verify of /dev/sdq at 2.0 Mb per minute"),
                                   line(at_open ? "starting verify of /dev/sdq at 2.0 Mb per minute"
                                                : "direct reads of /dev/sdq refused, reading through the page cache"),
                               }));
        ASSERT_EQ(m.fadvises.size(), 1 + planned(capacity, rate, 512, 0, 2).size());
        EXPECT_EQ(m.fadvises[0].advice, POSIX_FADV_RANDOM);
        std::vector<Read> b = planned(capacity, rate, 512, 0, 2, false);
        for (std::size_t i = 0; i < b.size(); i++) {
            EXPECT_EQ(m.fadvises[i + 1].advice, POSIX_FADV_DONTNEED);
            const std::uint64_t from = b[i].offset / 4096 * 4096;
            const std::uint64_t to = (b[i].offset + b[i].count + 4095) / 4096 * 4096;
            EXPECT_EQ(static_cast<std::uint64_t>(m.fadvises[i + 1].offset), from);
            EXPECT_EQ(static_cast<std::uint64_t>(m.fadvises[i + 1].len), to - from);
        }
    }
}

// A failed or short read is read again block by block: the rest of the chunk
// is still read, and each run of unreadable blocks gets one line.
TEST_F(VerifyTest, ReadErrorsAreReadAgainBlockByBlockAndReported) {
    struct Case {
        const char* name;
        bool direct;
        std::vector<std::string> lines;
    } cases[] = {
        {"direct", true,
         {"read error on /dev/sdq at block 4098: No data available",
          "read error on /dev/sdq at block 4120: No data available"}},
        // Buffered reads fail a page (8 blocks) at a time; the first read
        // comes back short at the page.
        {"buffered", false,
         {"read error on /dev/sdq at block 4096: Input/output error",
          "read error on /dev/sdq at block 4120: Input/output error"}},
    };
    const std::uint64_t rate = 2 * kMiB + kMiB / 2;  // chunks [0,1M) [1M,2M) [2M,2.5M)
    const std::uint64_t capacity = rate * 10080;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make_device(capacity);
        dev->direct_refused_at_open = !c.direct;
        dev->bad_blocks = {4098, 4099, 4120};
        run(capacity, 1.99);

        std::vector<std::string> want;
        if (!c.direct)
            want.push_back(line("direct reads of /dev/sdq refused, reading through the page cache"));
        want.push_back(line("starting verify of /dev/sdq at 2.5 Mb per minute"));
        for (const auto& l : c.lines)
            want.push_back(line(l));
        EXPECT_EQ(log_lines(), want);

        // Chunk [2M, 2.5M) of the first slice: the failed or short read, then
        // every block after what came back, then the next slice at its place.
        std::vector<Read> reads = dev->reads;
        ASSERT_GT(reads.size(), 3u);
        EXPECT_EQ(reads[2], (Read{2 * kMiB, kMiB / 2, c.direct, 0, 0}));
        const std::uint64_t first_block = 4096;
        const std::uint64_t blocks = kMiB / 2 / 512;
        ASSERT_EQ(reads.size(), 3 + blocks + 3);
        for (std::uint64_t i = 0; i < blocks; i++)
            ASSERT_EQ(reads[3 + i], (Read{(first_block + i) * 512, 512, c.direct, 0, 0})) << i;
        EXPECT_EQ(reads[3 + blocks].offset, rate);
        // The short buffered read returned nothing before the bad page.
        EXPECT_EQ(dev->reads[2].result, -1);
    }
}

// A pass that met errors says so before it completes; lines are bounded per pass.
TEST_F(VerifyTest, ErrorLinesAreBoundedAndThePassEndsWithASummary) {
    const std::uint64_t capacity = 10080 * 10080;  // 10080 bytes a minute: 20 blocks
    make_device(capacity);
    thing.serial = nullptr;
    // 30 separate unreadable blocks over the first slices; block 19 is
    // shared by slices 0 and 1 and counts once.
    for (std::uint64_t b = 1; b < 60; b += 2)
        dev->bad_blocks.insert(b);
    EXPECT_EQ(run(capacity, 10080 + 2.5).how, sim::Ended::SleepLimit);

    std::vector<std::string> want = {line("starting verify of /dev/sdq at 9.8 Kb per minute")};
    for (std::uint64_t b = 1; b < 20; b += 2)
        want.push_back(line("read error on /dev/sdq at block " + std::to_string(b) + ": No data available"));
    want.push_back(line("20 more unreadable ranges on /dev/sdq not logged"));
    want.push_back(line("verify of /dev/sdq met 30 unreadable blocks"));
    want.push_back(line("completed verify of /dev/sdq"));
    // The next pass has lines of its own.
    const std::vector<std::string> next_pass(want.begin(), want.begin() + 11);
    want.insert(want.end(), next_pass.begin(), next_pass.end());
    EXPECT_EQ(log_lines(), want);
    for (const auto& r : m.syslog_lines)
        EXPECT_EQ(r.priority, 3);
}

TEST_F(VerifyTest, RunsOfUnreadableBlocksAcrossChunksAreOneLine) {
    const std::uint64_t rate = 2 * kMiB;
    make_device(rate * 10080);
    // The end of chunk 0 and the start of chunk 1.
    for (std::uint64_t b = 2040; b < 2060; b++)
        dev->bad_blocks.insert(b);
    run(rate * 10080, 0.99);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("starting verify of /dev/sdq at 2.0 Mb per minute"),
                                                     line("read error on /dev/sdq at block 2040: No data available")}));
}

// A disk that has gone away gets one line, and its verifier ends: a node
// that comes back may lead to another disk, which only a new probe can tell.
// Gone is what the kernel says of a device that is not there, or a size
// that is no longer the one it had (a disk pulled out has none); the slice
// it was in is read again by a later start.
TEST_F(VerifyTest, VanishedDeviceGetsOneLineAndEndsTheVerifier) {
    const std::uint64_t rate = 2 * kMiB;
    const std::uint64_t capacity = rate * 10080;
    struct Case {
        const char* name;
        int gone_errno;
        long reads_before;
        std::int64_t size_then;  // what BLKGETSIZE64 says once it has gone; -1: as before
        const char* line;
        std::uint64_t saved_offset;  // the slice that could not be read
    } cases[] = {
        {"ENODEV at once", ENODEV, 0, -1, "/dev/sdq has gone away (No such device), its verifier ends", 0},
        {"ENXIO later", ENXIO, 4, -1, "/dev/sdq has gone away (No such device or address), its verifier ends",
         2 * rate},
        {"no medium", ENOMEDIUM, 2, -1, "/dev/sdq has gone away (No medium found), its verifier ends", rate},
        {"pulled out: EIO and no size", EIO, 2, 0, "/dev/sdq has gone away (size now 0 bytes), its verifier ends",
         rate},
        {"another medium", EIO, 3, static_cast<std::int64_t>(capacity / 2),
         "/dev/sdq has gone away (size now 10569646080 bytes), its verifier ends", rate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make_device(capacity);
        dev->reads_until_gone = c.reads_before;
        dev->gone_errno_later = c.gone_errno;
        dev->size_when_gone = c.size_then;
        sim::Ended end = run(capacity, 100);
        EXPECT_EQ(end.how, sim::Ended::ExitNow);
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{line("starting verify of /dev/sdq at 2.0 Mb per minute"),
                                                         line(c.line)}))
            << "nothing counted as unreadable";
        VerifyProgress saved = saved_state(capacity);
        EXPECT_EQ(place(saved), place({.offset = c.saved_offset, .next_block = c.saved_offset / 512}));
    }
}

// A stop (SIGTERM: the service stopped, or the daemon ending a verifier)
// saves everything counted so far and ends the verifier with status 0. The
// next start reads the slice under way again from its start and counts
// nothing twice, the block a slice shares with the one before included.
TEST_F(VerifyTest, StopKeepsTheCountExactAcrossARestart) {
    const std::uint64_t rate = 4 * kMiB + 100;  // slices share their edge blocks
    const std::uint64_t capacity = rate * 10080;
    const std::int64_t s = 1'000'000'000;
    // Slices 0 and 1 are blocks 0..8192 and 8192..16384, each in five chunks
    // 12 s apart; block 8192 is the edge they share.
    const std::set<std::uint64_t> bad = {8192, 10245, 14340};
    auto read_errors = [&] {
        std::vector<std::string> r;
        for (const auto& l : log_lines())
            if (l.find("read error") != std::string::npos)
                r.push_back(l);
        return r;
    };
    fresh();
    make_device(capacity).bad_blocks = bad;
    run(capacity, 2.99);  // slices 0, 1 and 2 at one go
    const std::string whole = place(saved_state(capacity));
    const std::vector<std::string> whole_errors = read_errors();
    ASSERT_EQ(whole, place({.offset = 3 * rate,
                            .bad_blocks = 3,
                            .bad_runs = 3,
                            .next_block = (3 * rate + 511) / 512,
                            .ranges = {{8192, 1}, {10245, 1}, {14340, 1}}}));

    struct Case {
        const char* name;
        std::int64_t at;
        std::string saved;
    } cases[] = {
        {"in the sleep after slice 0", 54 * s,
         place({.offset = rate, .bad_blocks = 1, .bad_runs = 1, .next_block = 8193, .ranges = {{8192, 1}}})},
        {"between the reads of slice 1", 90 * s,
         place({.offset = rate,
                .bad_blocks = 2,
                .bad_runs = 2,
                .next_block = 14336,
                .ranges = {{8192, 1}, {10245, 1}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make_device(capacity).bad_blocks = bad;
        m.signals_at = {{m.now_ns + c.at, SIGTERM}};
        sim::Ended end = run(capacity, 10);
        EXPECT_EQ(end.how, sim::Ended::ExitNow);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(place(saved_state(capacity)), c.saved);
        // Started again: on to the end of slice 2.
        m.processes_gone();
        run(capacity, 1.99);
        EXPECT_EQ(place(saved_state(capacity)), whole);
        EXPECT_EQ(read_errors(), whole_errors) << "each once";
    }
}

// Unreadable blocks, however many, are findings: a slice that could not be
// read at all is neither a disk gone nor the end of the pass. After 16
// unreadable blocks in a row the rest of their 1 MiB chunk is passed over,
// and so is each chunk after it that fails whole the same way; the blocks
// passed over are counted as skipped, with one line when the area ends.
// After 64 unreadable blocks in one chunk, in a row or not, its rest goes
// the same way. The schedule is kept: the next slice at its minute.
TEST_F(VerifyTest, UnreadableAreaIsAFindingBoundedInWorkAndThePassReadsOn) {
    const std::uint64_t rate = 2 * kMiB;  // slice 1: blocks 4096..8191 in two chunks
    const std::uint64_t capacity = rate * 10080;
    auto range = [](std::uint64_t from, std::uint64_t to, std::uint64_t step) {
        std::set<std::uint64_t> r;
        for (std::uint64_t b = from; b < to; b += step)
            r.insert(b);
        return r;
    };
    struct Case {
        const char* name;
        std::set<std::uint64_t> bad;
        std::vector<std::string> lines;
        std::size_t reads;  // before slice 2
        std::uint64_t bad_blocks, bad_runs, skipped;
    } cases[] = {
        {"the whole slice",
         range(4096, 8192, 1),
         {"read error on /dev/sdq at block 4096: No data available",
          "skipped 4080 blocks of a bad area on /dev/sdq at block 4112"},
         2 + 1 + 16 + 1, 16, 1, 4080},
        // Every other block: 64 runs of one, ten of them logged; the area's
        // line goes with its run's, which is past the cap.
        {"scattered", range(4096, 4096 + 400, 2),
         [] {
             std::vector<std::string> l;
             for (std::uint64_t b = 4096; b < 4096 + 20; b += 2)
                 l.push_back("read error on /dev/sdq at block " + std::to_string(b) + ": No data available");
             return l;
         }(),
         2 + 1 + 127 + 1, 64, 64, 2048 - 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make_device(capacity).bad_blocks = c.bad;
        const std::int64_t t0 = m.now_ns;
        EXPECT_EQ(run(capacity, 2.99).how, sim::Ended::SleepLimit);
        std::vector<std::string> want = {line("starting verify of /dev/sdq at 2.0 Mb per minute")};
        for (const auto& l : c.lines)
            want.push_back(line(l));
        EXPECT_EQ(log_lines(), want);
        ASSERT_EQ(dev->reads.size(), c.reads + 2);
        EXPECT_EQ(dev->reads[c.reads].offset, 2 * rate);
        EXPECT_EQ(dev->reads[c.reads].at_ns - t0, 2 * kMin);
        VerifyProgress p = saved_state(capacity);
        EXPECT_EQ(p.offset, 3 * rate);
        EXPECT_EQ(p.bad_blocks, c.bad_blocks);
        EXPECT_EQ(p.bad_runs, c.bad_runs);
        EXPECT_EQ(p.skipped_blocks, c.skipped);
        EXPECT_EQ(p.ranges.size(), std::min<std::size_t>(c.bad_runs, kStateRanges));
        EXPECT_EQ(p.ranges.front(), (BlockRange{4096, c.bad_runs == 1 ? 16u : 1u}));
    }
    // The pass's end tells what was skipped.
    fresh();
    thing.serial = nullptr;  // a whole pass: no state kept, for speed
    const std::uint64_t tiny = 10080 * 512 * 3;  // three blocks a slice, a chunk each
    make_device(tiny).bad_blocks = range(0, 40, 1);
    run(tiny, 10080 + 1);
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], line("read error on /dev/sdq at block 0: No data available"));
    // Blocks 16 to 41: the chunk of the area's last blocks fails whole, and
    // goes with the area.
    EXPECT_EQ(lines[2], line("skipped 26 blocks of a bad area on /dev/sdq at block 16"));
    EXPECT_EQ(lines[3], line("verify of /dev/sdq met 16 unreadable blocks"));
    EXPECT_EQ(lines[4], line("verify of /dev/sdq skipped 26 blocks of bad areas"));
}

// A bad area that ends at a slice's edge: the next slice's first read fails
// for the shared block alone, which was counted already; the rest of that
// read is read, not skipped with the area.
TEST_F(VerifyTest, BadAreaEndingAtASliceEdgeLeavesTheNextSliceRead) {
    const std::uint64_t capacity = 1073741824;  // 106522 bytes a slice: blocks 0..208, then 208..416
    make_device(capacity);
    for (std::uint64_t b = 0; b <= 208; b++)
        dev->bad_blocks.insert(b);
    run(capacity, 1.99);
    EXPECT_EQ(log_lines().back(), line("skipped 193 blocks of a bad area on /dev/sdq at block 16"));
    EXPECT_EQ(place(saved_state(capacity)), place({.offset = 2 * 106522,
                                                   .bad_blocks = 16,
                                                   .bad_runs = 1,
                                                   .next_block = 417,
                                                   .skipped_blocks = 193,
                                                   .ranges = {{0, 16}}}));
}

// What a failed read says decides what it is: the medium's or its path's
// errors (as the block layer reports them) are unreadable blocks; anything
// else is named and ends the verifier, nothing counted; want of memory is
// tried again first.
TEST_F(VerifyTest, ReadErrorsAreSortedByWhatTheySay) {
    const std::uint64_t rate = 2 * kMiB;
    const std::uint64_t capacity = rate * 10080;
    struct Case {
        int e;
        bool unreadable;
        int tries;  // reads of the failing chunk
    } cases[] = {
        {EIO, true, 1},       {ENODATA, true, 1},    {EILSEQ, true, 1},   {EBADMSG, true, 1},
        {ETIMEDOUT, true, 1}, {ENOLINK, true, 1},    {EREMOTEIO, true, 1}, {ETIME, true, 1},
        {ESPIPE, false, 1},   {EOPNOTSUPP, false, 1}, {EBADE, false, 1},   {EFAULT, false, 1},
        {ENOMEM, false, 3},   {EAGAIN, false, 3},    {EBUSY, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.e));
        fresh();
        make_device(capacity).bad_blocks = {4098};
        dev->block_errno[4098] = c.e;
        sim::Ended end = run(capacity, 1.99);
        const std::string start = line("starting verify of /dev/sdq at 2.0 Mb per minute");
        std::size_t chunk_reads = 0;
        for (const auto& r : dev->reads)
            chunk_reads += r.offset == rate && r.count == kMiB;
        EXPECT_EQ(chunk_reads, static_cast<std::size_t>(c.tries));
        if (c.unreadable) {
            EXPECT_EQ(end.how, sim::Ended::SleepLimit);
            EXPECT_EQ(log_lines(), (std::vector<std::string>{start, line("read error on /dev/sdq at block 4098: " +
                                                                         std::string(std::strerror(c.e)))}));
            continue;
        }
        EXPECT_EQ(end.how, sim::Ended::ExitNow);
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{start, line("can't read /dev/sdq: " +
                                                                     std::string(std::strerror(c.e)) +
                                                                     ", its verifier ends")}));
        EXPECT_EQ(place(saved_state(capacity)), place({.offset = rate, .next_block = rate / 512}));
    }
}

// Something other than a block device at the disk's name (a character node,
// which can be opened but has no surface to read) gets one line, no pass.
TEST_F(VerifyTest, NodeThatIsNotABlockDeviceGetsOneLineAndNoPass) {
    m.add_node(dev_path, std::make_shared<sim::Node>());
    sim::Ended end = run(10080 * 100, 5);
    EXPECT_EQ(end.how, sim::Ended::ExitNow);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{line("/dev/sdq is not a block device, not verified")});
    EXPECT_TRUE(m.naps.empty());
    EXPECT_FALSE(std::filesystem::exists(state_path(10080 * 100))) << "no pass, no state";
}

// A read that stalls (a disk busy recovering a sector) moves the schedule
// on: the slices after it come a minute apart again, with no burst to make
// up the lost minutes.
TEST_F(VerifyTest, StallIsNotMadeUpWithABurst) {
    const std::uint64_t rate = kMiB;  // one read a slice
    make_device(rate * 10080).stalls[1] = 5 * kMin;
    const std::int64_t t0 = m.now_ns;
    run(rate * 10080, 8.5);
    std::vector<std::int64_t> want = {0, 1 * kMin, 6 * kMin, 7 * kMin, 8 * kMin};
    EXPECT_EQ(read_times(*dev, t0), want);
}

// A run is consecutive blocks that fail the same way: another error starts
// another run, with its own line and range.
TEST_F(VerifyTest, AnotherErrorStartsAnotherRun) {
    const std::uint64_t rate = 2 * kMiB;
    make_device(rate * 10080).bad_blocks = {4098, 4099, 4100, 4101};
    dev->block_errno[4100] = EILSEQ;
    dev->block_errno[4101] = EILSEQ;
    run(rate * 10080, 1.99);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("starting verify of /dev/sdq at 2.0 Mb per minute"),
                                                     line("read error on /dev/sdq at block 4098: No data available"),
                                                     line("read error on /dev/sdq at block 4100: Invalid or "
                                                          "incomplete multibyte or wide character")}));
    VerifyProgress p = saved_state(rate * 10080);
    EXPECT_EQ(p.bad_runs, 2u);
    EXPECT_EQ(p.ranges, (std::vector<BlockRange>{{4098, 2}, {4100, 2}}));
}

// A device at the end of what it holds (a capacity larger than the device)
// reads nothing more and is neither an error nor gone.
TEST_F(VerifyTest, EndOfDeviceIsNoError) {
    const std::uint64_t rate = 2 * kMiB;
    make_device(rate + kMiB / 2);
    EXPECT_EQ(run(rate * 10080, 3.5).how, sim::Ended::SleepLimit);
    EXPECT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(dev->reads.size(), 2u + 2u + 1u + 1u);  // [0,1M) [1M,2M); [2M,3M) short, then its end block; one try at slice 2 and 3
}

TEST_F(VerifyTest, CapacityZeroCompletesEveryPassAtOnce) {
    make_device(0);
    EXPECT_EQ(run(0, 5.5).how, sim::Ended::SleepLimit);
    EXPECT_TRUE(dev->reads.empty());
    EXPECT_EQ(m.sleeps, (std::vector<unsigned>{120, 120, 120}));
    std::vector<std::string> want;
    for (int i = 0; i < 3; i++) {
        want.push_back(line("starting verify of /dev/sdq at 0 bytes per minute"));
        want.push_back(line("completed verify of /dev/sdq"));
    }
    EXPECT_EQ(log_lines(), want);
    EXPECT_FALSE(std::filesystem::exists(state_dir())) << "nothing to keep for an empty disk";
}

// Below one byte a minute the week's rate would be 0 and no pass would ever end.
TEST_F(VerifyTest, TinyDeviceIsReadWholeInOneSliceAndPassesComplete) {
    for (std::uint64_t capacity : {1ULL, 5000ULL, 10079ULL}) {
        SCOPED_TRACE(capacity);
        fresh();
        make_device(capacity);
        EXPECT_EQ(run(capacity, 6.5).how, sim::Ended::SleepLimit);
        std::uint64_t widened = (capacity + 511) / 512 * 512;
        EXPECT_EQ(dev->reads, (std::vector<Read>{{0, widened, true, 0, 0}, {0, widened, true, 0, 0}, {0, widened, true, 0, 0}}));
        EXPECT_EQ(m.sleeps, (std::vector<unsigned>{120, 120}));
        std::string start = line("starting verify of /dev/sdq at " + std::string(size_text(capacity)) + " per minute");
        std::string done = line("completed verify of /dev/sdq");
        EXPECT_EQ(log_lines(), (std::vector<std::string>{start, done, start, done, start}));
    }
}

TEST_F(VerifyTest, DeviceThatCannotBeOpenedEndsTheVerifierWithItsReason) {
    // No device at the path.
    EXPECT_EQ(run(10080 * 100, 5).how, sim::Ended::ExitNow);
    EXPECT_TRUE(m.naps.empty());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("can't open /dev/sdq: No such file or directory")}));
    ASSERT_EQ(m.syslog_lines.size(), 1u);
    EXPECT_EQ(m.syslog_lines[0].priority, 3);
    EXPECT_EQ(m.events.back(), "_exit 1");
}

TEST_F(VerifyTest, MissingBlockDeviceIsFatal) {
    thing.block_dev = nullptr;
    EXPECT_EQ(run(10080 * 100, 5).how, sim::Ended::Abort);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("no block_dev")}));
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
        fresh();
        std::string path = c.path;
        thing.block_dev = path.data();
        thing.capacity = c.capacity;
        verify(&thing, 1, settings);
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
    }
    for (const auto& e : m.events)
        EXPECT_EQ(e.rfind("syslog ", 0), 0u) << "list mode did " << e;
    EXPECT_TRUE(m.opens.empty());
    EXPECT_TRUE(m.ioctls.empty());
    EXPECT_FALSE(std::filesystem::exists(prefix_dir)) << "list mode keeps no state";
}

TEST_F(VerifyTest, ParentReturnsAtOnceAndForkFailureIsLogged) {
    make_device(10080 * 10);
    m.on_fork = [] { return pid_t{4321}; };
    run(10080 * 10, 0, true);
    EXPECT_EQ(m.events, std::vector<std::string>{"fork"});
    EXPECT_TRUE(dev->reads.empty());

    m.events.clear();
    m.on_fork = [] { return pid_t{-1}; };
    sim::Ended end = run(10080 * 10, 0, true);
    EXPECT_EQ(end.status, -1) << "verify returned";
    EXPECT_EQ(log_lines(), std::vector<std::string>{"verify:(verify):fork\n"});
    EXPECT_EQ(m.syslog_lines[0].priority, 3);
    EXPECT_TRUE(dev->reads.empty());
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

    EXPECT_EQ(run(10080 * 10, 0.5, true).how, sim::Ended::SleepLimit);
    title_argv = nullptr;
    title_end = nullptr;

    std::vector<std::string> want = {"fork",   "setsid", "signal 17 dfl", "chdir /",        "dup2 0",
                                     "dup2 1", "dup2 2", "ioprio idle",   "signal 15 other"};
    std::vector<std::string> got;
    for (const auto& e : m.events)
        if (e.rfind("syslog ", 0) != 0 && e.rfind("sleep ", 0) != 0)
            got.push_back(e);
    EXPECT_EQ(got, want);
    EXPECT_EQ(m.open_descriptors(), 1) << "/dev/null is opened through the seam and stays open";
    EXPECT_EQ(dev->reads, (std::vector<Read>{{0, 512, true, 0, 0}}));

    std::string title(area, sizeof area - 1);
    std::string shown = "skavreld: /dev/sdq verifying";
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
    EXPECT_TRUE(dev->reads.empty());
}

}  // namespace
}  // namespace verify_test
