#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <gtest/gtest.h>
#include <sstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk/scsi.h"
#include "util/safefile.h"
#include "verify/verify_fixture.h"

namespace verify_test {
namespace {

namespace fs = std::filesystem;

const DiskIdentity kDisk{"SKV TEST DISK", "SN0001", 10080ULL * 4 * kMiB, ""};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(VerifyState, FormatThenParseGivesTheProgressBack) {
    VerifyProgress p{.offset = 3 * 4 * kMiB,
                     .bad_blocks = 17,
                     .bad_runs = 4,
                     .next_block = 24577,
                     .skipped_blocks = 2032,
                     .ranges = {{100, 1}, {2000, 16}, {kDisk.capacity / 4096 - 1, 1}},
                     .pass_started = 1'800'000'000,
                     .first_started = 1'700'000'000,
                     .last_completed = 1'799'000'000,
                     .last_bad_blocks = 3,
                     .last_skipped_blocks = 5,
                     .passes = 12,
                     .mailed = kMailedUnreadable | kMailedGone,
                     .block_size = 4096,
                     .device = "/dev/disk/by-id/odd name\n",
                     .pid = 2147483647,
                     .updated = 1'800'000'123,
                     .pending = kPendingUnreadable | kPendingPassCompleted | kPendingUnreadableLost,
                     .mail_tries = 3,
                     .next_mail = 1'800'000'900,
                     .mail_failures = 41,
                     .last_bad_runs = 2,
                     .last_ranges = {{7, 1}, {90, 2}},
                     .last_pass_started = 1'798'000'000,
                     .started = 987654321,
                     .activity = VerifyActivity::Mailing,
                     .activity_until = 1'800'000'960};
    std::string text = format_state(kDisk, p);
    EXPECT_EQ(text.substr(0, text.find('\n')), "skavreld verify state 4");
    EXPECT_NE(text.find("\nstarted 987654321\nactivity 5\nactivity_until 1800000960\n"), std::string::npos) << text;
    VerifyProgress got;
    EXPECT_EQ(parse_state(text, kDisk, got), StateCheck::Ok);
    EXPECT_EQ(got, p);
    // Device text is kept as hex bytes, whatever it holds.
    DiskIdentity odd{"A\nB C\x01", "../x y", kDisk.capacity, "nsid 1\neui64 \xff"};
    EXPECT_EQ(parse_state(format_state(odd, p), odd, got), StateCheck::Ok);
    EXPECT_EQ(format_state(odd, p).find("../"), std::string::npos);
    DiskIdentity any;
    EXPECT_TRUE(parse_state_any(format_state(odd, p), any, got));
    EXPECT_EQ(any.unique, odd.unique);
}

// Files of the first version still give their pass back, for disks that
// have no unique ids (the first version knew none).
TEST(VerifyState, FirstVersionIsStillRead) {
    const std::string v1 =
        "skavreld verify state 1\nmodel 534b562054455354204449534b\nserial 534e30303031\n"
        "capacity 42278584320\noffset 12582912\nbad_blocks 7\nbad_runs 2\n";
    VerifyProgress got;
    ASSERT_EQ(parse_state(v1, kDisk, got), StateCheck::Ok);
    EXPECT_EQ(got, (VerifyProgress{.offset = 12582912, .bad_blocks = 7, .bad_runs = 2}));
    DiskIdentity nvme = kDisk;
    nvme.unique = "nsid 2";
    EXPECT_EQ(parse_state(v1, nvme, got), StateCheck::OtherDisk);
    EXPECT_EQ(parse_state(v1.substr(0, v1.size() - 1), kDisk, got), StateCheck::Damaged);
    EXPECT_EQ(parse_state(v1 + "next_block 5\n", kDisk, got), StateCheck::Damaged) << "no second-version keys";
}

TEST(VerifyState, TextThatIsNotAStateOfThisDiskIsRefused) {
    const std::string good = format_state(kDisk, {.offset = 4 * kMiB, .ranges = {{5, 2}}, .pid = 77});
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    auto other = [](const DiskIdentity& id) { return format_state(id, {}); };
    std::string many_ranges = "ranges 1+1";
    for (std::size_t i = 1; i <= kStateRanges; i++)
        many_ranges += "," + std::to_string(i * 10) + "+1";
    struct Case {
        const char* name;
        std::string text;
        StateCheck want;
    } cases[] = {
        {"empty", "", StateCheck::Damaged},
        {"foreign text", "hello\n", StateCheck::Damaged},
        {"another version", with("state 4", "state 5"), StateCheck::Damaged},
        {"second version with third-version keys", with("state 4", "state 2"), StateCheck::Damaged},
        {"third version with fourth-version keys", with("state 4", "state 3"), StateCheck::Damaged},
        {"no activity keys", good.substr(0, good.find("activity ")), StateCheck::Damaged},
        {"activity past 32 bits", with("activity 0", "activity 4294967296"), StateCheck::Damaged},
        {"signed activity end", with("activity_until 0", "activity_until -1"), StateCheck::Damaged},
        {"pending past 32 bits", with("pending 0", "pending 4294967296"), StateCheck::Damaged},
        {"no outbox keys", good.substr(0, good.find("pending ")), StateCheck::Damaged},
        {"cut short", good.substr(0, good.size() - 5), StateCheck::Damaged},
        {"no last newline", good.substr(0, good.size() - 1), StateCheck::Damaged},
        {"trailing data", good + "x", StateCheck::Damaged},
        {"fields swapped", with("capacity", "kapacity"), StateCheck::Damaged},
        {"signed offset", with("offset 4", "offset +4"), StateCheck::Damaged},
        {"negative offset", with("offset 4", "offset -4"), StateCheck::Damaged},
        {"offset overflows", with("offset 4194304", "offset 99999999999999999999"), StateCheck::Damaged},
        {"odd hex", with("serial 534e", "serial 534"), StateCheck::Damaged},
        {"not hex", with("serial 534e", "serial zz4e"), StateCheck::Damaged},
        {"pid past int", with("pid 77", "pid 2147483648"), StateCheck::Damaged},
        {"empty range", with("ranges 5+2", "ranges 5+0"), StateCheck::Damaged},
        {"range without count", with("ranges 5+2", "ranges 5"), StateCheck::Damaged},
        {"too many ranges", with("ranges 5+2", many_ranges), StateCheck::Damaged},
        {"too long", good + std::string(kStateMax, 'a'), StateCheck::Damaged},
        {"nul bytes", std::string(40, '\0'), StateCheck::Damaged},
        {"another serial", other({kDisk.model, "SN0002", kDisk.capacity, ""}), StateCheck::OtherDisk},
        {"another model", other({"OTHER", kDisk.serial, kDisk.capacity, ""}), StateCheck::OtherDisk},
        {"changed capacity", other({kDisk.model, kDisk.serial, kDisk.capacity - 512, ""}), StateCheck::OtherDisk},
        {"another namespace", other({kDisk.model, kDisk.serial, kDisk.capacity, "nsid 2"}), StateCheck::OtherDisk},
        {"offset at the capacity", format_state(kDisk, {.offset = kDisk.capacity}), StateCheck::OffsetBeyond},
        {"offset past the capacity", format_state(kDisk, {.offset = kDisk.capacity * 3}), StateCheck::OffsetBeyond},
    };
    const VerifyProgress before{.offset = 123, .bad_blocks = 4, .bad_runs = 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyProgress p = before;
        EXPECT_EQ(parse_state(c.text, kDisk, p), c.want);
        EXPECT_EQ(p, before) << "untouched";
    }
}

// The daemon's list of disks: what it writes it reads back, and anything
// that is not a whole list of its own is refused.
TEST(VerifyState, InventoryRoundTripsAndRefusesDamagedText) {
    const std::vector<InventoryDisk> disks = {
        {"/dev/sda", "/dev/sda", "SKV DISK", "SN 1", "1.0", 4000787030016, 1, 1, "disk-0123456789abcdef"},
        {"", "/dev/twa0 -d 3ware,1", "odd\nmodel ", "-", "", 0, 1, 0, ""},
        {"/dev/nvme0n1", "/dev/nvme0", "NVME", "S123", "FW", 512110190592, 0, 1, "disk-fedcba9876543210"},
        {"/dev/sdc", "/dev/sdc", "SAS", "S9", "FW", 4000787030016, 0, 1, "", "not watched by smartd: SMART is off"},
    };
    const std::string text = format_inventory(1'800'000'000, disks);
    // A disk without a note is written as it always was: nine fields.
    EXPECT_EQ(format_inventory(1, {disks[0]}).substr(format_inventory(1, {disks[0]}).find("disk ")),
              "disk 2f6465762f736461 2f6465762f736461 534b56204449534b 534e2031 312e30 4000787030016 1 1 "
              "disk-0123456789abcdef\n");
    std::uint64_t written = 0;
    std::vector<InventoryDisk> got;
    ASSERT_TRUE(parse_inventory(text, written, got)) << text;
    EXPECT_EQ(written, 1'800'000'000u);
    EXPECT_EQ(got, disks);
    EXPECT_EQ(text.find("odd\n"), std::string::npos) << "device text as hex";
    ASSERT_TRUE(parse_inventory(format_inventory(5, {}), written, got));
    EXPECT_TRUE(got.empty());

    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::string line0 = text.substr(text.find("disk "), text.find('\n', text.find("disk ")) - text.find("disk ") + 1);
    const std::string cases[] = {
        "",
        text.substr(0, text.size() - 1),
        with("inventory 1", "inventory 2"),
        with("written 1800000000", "written -1"),
        with("disk-0123456789abcdef", "../etc/passwd"),
        with("disk-0123456789abcdef", "disk-0123456789ABCDEF"),
        with(" 1 1 disk-", " 2 1 disk-"),
        with(" 4000787030016 ", " 4000787030016x "),
        with(line0, line0.substr(0, line0.rfind(' ')) + "\n"),
        with(line0, line0.substr(0, line0.size() - 1) + " extra\n"),
        with(line0, line0.substr(0, line0.size() - 1) + " 6e6f7465 6e6f7465\n"),
        with(line0, line0.substr(0, line0.size() - 1) + " -\n"),
        with(line0, line0.substr(0, line0.size() - 1) + " \n"),
        with("2f6465762f736461", "2f6465762f73646"),
        text + "garbage\n",
        text + std::string(kInventoryMax, 'x'),
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad);
        written = 7;
        got = {disks[0]};
        EXPECT_FALSE(parse_inventory(bad, written, got));
        EXPECT_EQ(written, 7u) << "untouched";
        EXPECT_EQ(got.size(), 1u) << "untouched";
    }
}

TEST(VerifyState, NameIsAHashOfTheWholeIdentityAndNeverAPath) {
    std::string name = state_file_name(kDisk);
    EXPECT_EQ(name.size(), 5u + 16u);
    EXPECT_EQ(name.rfind("disk-", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(state_file_name(kDisk), name);
    const DiskIdentity others[] = {
        {"SKV TEST DISK", "SN0002", kDisk.capacity},
        {"SKV TEST DISL", "SN0001", kDisk.capacity},
        {"SKV TEST DISK", "SN0001", kDisk.capacity + 1},
        {"SKV TEST DISKS", "N0001", kDisk.capacity},  // the split between fields counts
        {"../../../../etc/passwd", "/", 0},
    };
    for (const auto& o : others) {
        EXPECT_NE(state_file_name(o), name) << o.model << " " << o.serial;
        EXPECT_EQ(state_file_name(o).find('/'), std::string::npos);
    }
}

// ---- through the verifier ------------------------------------------------

// A file read back is untrusted: a place or a count beyond the disk's blocks
// is not a state of this disk, for the verifier nor for the readers that
// take the disk from the file (and for them an offset past the end neither).
TEST(VerifyState, PlacesAndCountsBeyondTheDiskAreNotAState) {
    const std::uint64_t blocks = kDisk.capacity / 4096;
    const VerifyProgress fits{.offset = kDisk.capacity - 4096,
                              .bad_blocks = blocks,
                              .bad_runs = 1,
                              .next_block = blocks,
                              .skipped_blocks = blocks,
                              .ranges = {{blocks - 1, 1}},
                              .last_bad_blocks = blocks,
                              .last_skipped_blocks = blocks,
                              .block_size = 4096};
    VerifyProgress got;
    DiskIdentity id;
    ASSERT_EQ(parse_state(format_state(kDisk, fits), kDisk, got), StateCheck::Ok);
    ASSERT_TRUE(parse_state_any(format_state(kDisk, fits), id, got));
    struct Case {
        const char* name;
        std::function<void(VerifyProgress&)> change;
    } cases[] = {
        {"next block", [&](VerifyProgress& p) { p.next_block = blocks + 1; }},
        {"unreadable blocks", [&](VerifyProgress& p) { p.bad_blocks = blocks + 1; }},
        {"unreadable runs", [&](VerifyProgress& p) { p.bad_runs = UINT64_MAX; }},
        {"skipped blocks", [&](VerifyProgress& p) { p.skipped_blocks = blocks + 1; }},
        {"last pass's unreadable", [&](VerifyProgress& p) { p.last_bad_blocks = blocks + 1; }},
        {"last pass's skipped", [&](VerifyProgress& p) { p.last_skipped_blocks = blocks + 1; }},
        {"range starts past the end", [&](VerifyProgress& p) { p.ranges = {{blocks, 1}}; }},
        {"range runs past the end", [&](VerifyProgress& p) { p.ranges = {{blocks - 1, 2}}; }},
        {"range wraps around", [&](VerifyProgress& p) { p.ranges = {{blocks - 1, UINT64_MAX}}; }},
        {"512-byte blocks when the size is not known",
         [&](VerifyProgress& p) { p.block_size = 0, p.bad_blocks = kDisk.capacity / 512 + 1; }},
    };
    for (const Case& c : cases) {
        VerifyProgress p = fits;
        c.change(p);
        EXPECT_EQ(parse_state(format_state(kDisk, p), kDisk, got), StateCheck::Damaged) << c.name;
        EXPECT_FALSE(parse_state_any(format_state(kDisk, p), id, got)) << c.name;
    }
    VerifyProgress past = fits;
    past.offset = kDisk.capacity;
    EXPECT_EQ(parse_state(format_state(kDisk, past), kDisk, got), StateCheck::OffsetBeyond);
    EXPECT_FALSE(parse_state_any(format_state(kDisk, past), id, got));
}

// The state's own names: what sits under the temporary name is removed, not
// written through (a hard link's other name keeps its bytes), and a state
// name that is not a file of ours is left as it is.
TEST(VerifyState, SavingNeverWritesThroughWhatSitsAtItsNames) {
    char tmpl[] = "/tmp/verify_state_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl, other = dir / "other", path = dir / "disk-0123456789abcdef";
    const std::string text = format_state(kDisk, {});
    put(other, "someone's\n");
    fs::create_hard_link(other, path.string() + ".tmp");
    for (bool swap : {false, true, true})
        ASSERT_EQ(save_state_file(dir.string(), path.string(), text, swap), 0);
    EXPECT_EQ(slurp(path), text);
    EXPECT_EQ(slurp(other), "someone's\n");
    EXPECT_EQ(fs::hard_link_count(other), 1u);

    fs::remove(path);
    fs::remove(path.string() + ".tmp");
    fs::create_hard_link(other, path);
    EXPECT_EQ(save_state_file(dir.string(), path.string(), text, true), EPERM);
    EXPECT_EQ(save_state_file(dir.string(), path.string(), text, false), EPERM);
    EXPECT_EQ(slurp(other), "someone's\n");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    fs::remove_all(dir);
}

struct VerifyStateRun : VerifyTest {
    const std::uint64_t rate = 4 * kMiB;
    const std::uint64_t capacity = rate * 10080;
    void SetUp() override {
        VerifyTest::SetUp();
        make_device(capacity);
    }
    std::string saved() const { return slurp(state_path(capacity)); }
    // A state as an earlier start would have left it: the pass at offset.
    std::string state_of(std::uint64_t offset, std::uint64_t bad_blocks = 0, std::uint64_t bad_runs = 0) const {
        return format_state(identity(capacity), {.offset = offset, .bad_blocks = bad_blocks, .bad_runs = bad_runs});
    }
    // Where a pass of this disk stands after slices [0, k) without errors.
    std::string place_after(std::uint64_t k) const {
        return place({.offset = k * rate, .next_block = k * rate / 512});
    }
};

// After every slice the new state is written beside the file and swapped
// in whole; the file it replaces is the next one written.
TEST_F(VerifyStateRun, ProgressIsSwappedInAfterEverySlice) {
    m.set_realtime_s(1'800'000'000);
    EXPECT_EQ(run(capacity, 2.99).how, sim::Ended::SleepLimit);
    const std::string path = state_path(capacity).string(), tmp = path + ".tmp";
    // Every field, as the verifier keeps it: the slice's place, the first
    // block not yet counted, the pass's times on the wall clock, the device
    // and its block size, the writer and when it wrote.
    auto after = [&](std::uint64_t k) {
        return format_state(identity(capacity), {.offset = k * rate,
                                                 .next_block = k * rate / 512,
                                                 .pass_started = 1'800'000'000,
                                                 .first_started = 1'800'000'000,
                                                 .block_size = 512,
                                                 .device = "/dev/sdq",
                                                 .pid = 99,
                                                 // after the slice's last read, 45 s into its minute
                                                 .updated = 1'800'000'000 + 60 * (k - 1) + 45,
                                                 // the process's start time, from /proc/99/stat
                                                 .started = 4299,
                                                 .activity = VerifyActivity::Reading});
    };
    EXPECT_EQ(saved(), after(3));
    EXPECT_EQ(slurp(tmp), after(2));
    // The first save of a start renames: what was there is not known to be ours.
    using Names = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(m.renames, Names(1, {tmp, path}));
    EXPECT_EQ(m.exchanges, Names(2, {tmp, path}));
    // No stale tail when the text gets shorter: a new pass starts at 0.
    put(tmp, state_of(123456789012345) + std::string(100, 'x'));
    put(path, state_of(10079 * rate));
    m.syslog_lines.clear();
    run(capacity, 1.99);
    VerifyProgress p = saved_state(capacity);
    EXPECT_EQ(place(p), place({}));
    EXPECT_EQ(p.passes, 1u);
}

// Where names cannot be exchanged, the new file is renamed over the old.
TEST_F(VerifyStateRun, FileSystemWithoutExchangeRenames) {
    m.exchange_errno = EINVAL;
    run(capacity, 2.99);
    const std::string path = state_path(capacity).string();
    EXPECT_EQ(place(saved_state(capacity)), place_after(3));
    EXPECT_EQ(m.renames, (std::vector<std::pair<std::string, std::string>>(3, {path + ".tmp", path})));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// What a power cut could leave under a name, by the weakest rules a file
// system keeps: a file's data as of its last flush (what was written since
// may be lost, or reach the disk in part), and the directory's names as of
// its last flush or any later rename on the way to now (a journal commits
// them in order, at times of its own).
struct PowerCut {
    fs::path name;
    std::map<ino_t, std::string> flushed;  // each file's data at its last flush
    std::set<ino_t> dirty;                 // written since then
    std::vector<ino_t> names;              // what name held since the directory's last flush; 0: nothing

    static ino_t ino_of(const fs::path& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    void see() {
        const ino_t now = ino_of(name);
        if (names.empty() || names.back() != now)
            names.push_back(now);
    }
    void call(const std::string& what, const std::string& path) {
        see();
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode)) {
            if (what == "fsync")
                names = {names.back()};
        } else if (what == "fsync") {
            dirty.erase(st.st_ino);
            flushed[st.st_ino] = slurp(path);
        } else {
            dirty.insert(st.st_ino);
        }
    }
    // Every text the name could hold after a cut now: "" for no file, and
    // "(empty or torn)" for a file whose data never reached the disk whole.
    std::set<std::string> outcomes() const {
        std::set<std::string> out;
        for (ino_t i : names) {
            auto f = flushed.find(i);
            out.insert(i == 0 ? "" : dirty.count(i) || f == flushed.end() ? "(empty or torn)" : f->second);
        }
        return out;
    }
};

// A power cut at any moment of a pass (every write, cut and flush of a file,
// a mail on the way) leaves the state file as it was last saved, whole: not
// empty or torn (which would cost the pass its place and the outbox its
// warnings) and not an older one (a warning saved as sent would go again).
TEST_F(VerifyStateRun, APowerCutAtAnyMomentLeavesTheLastSavedStateWhole) {
    dev->bad_blocks = {5, 6};
    PowerCut cut;
    cut.name = state_path(capacity);
    std::vector<std::string> faults;
    int moments = 0;
    auto check = [&](const std::string& when) {
        moments++;
        const std::string now = fs::exists(cut.name) ? slurp(cut.name) : "";
        const std::set<std::string> could = cut.outcomes();
        if (could != std::set<std::string>{now}) {
            std::string seen;
            for (const std::string& o : could)
                seen += "\n  " + (o.empty() ? std::string("(no file)") : o == now ? "(the saved one)" : o.substr(0, 60));
            faults.push_back(when + ": a cut could leave" + seen);
        }
    };
    m.on_file_call = [&](const std::string& call, const std::string& path) {
        cut.call(call, path);
        check(call + " " + fs::path(path).filename().string());
    };
    pid_t next = 100;
    m.on_fork = [&] {
        cut.see();
        check("the transport starts");
        return next++;
    };
    run(capacity, 3.5);
    cut.see();
    check("the end");
    // The unreadable blocks' warning went out, and three slices were saved.
    EXPECT_EQ(m.children.size(), 1u);
    EXPECT_EQ(place(saved_state(capacity)), place({.offset = 3 * rate, .bad_blocks = 2, .bad_runs = 1,
                                                   .next_block = 3 * rate / 512, .ranges = {{5, 2}}}));
    EXPECT_GT(moments, 12);
    for (const std::string& f : faults)
        ADD_FAILURE() << f;
}

TEST_F(VerifyStateRun, MatchingDiskResumesAtItsSavedSlice) {
    put(state_path(capacity),
        format_state(identity(capacity), {.offset = 7 * rate,
                                          .bad_blocks = 3,
                                          .bad_runs = 2,
                                          .first_started = 1'700'000'000,
                                          .passes = 4,
                                          .mailed = kMailedUnreadable | kMailedGone}));
    const std::int64_t t0 = m.now_ns;
    run(capacity, 1.99);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("starting verify of /dev/sdq at 4.0 Mb per minute"),
                                                     line("resuming verify of /dev/sdq at byte 29360128")}));
    ASSERT_EQ(dev->reads.size(), 8u);
    EXPECT_EQ(dev->reads[0].offset, 7 * rate);
    EXPECT_EQ(dev->reads[0].at_ns, t0);
    EXPECT_EQ(dev->reads[4].offset, 8 * rate);
    // The pass's error counts and the disk's history carry on; the disk is
    // here again, and this pass's unreadable blocks were told already.
    VerifyProgress p = saved_state(capacity);
    EXPECT_EQ(place(p), place({.offset = 9 * rate, .bad_blocks = 3, .bad_runs = 2, .next_block = 9 * rate / 512}));
    EXPECT_EQ(p.first_started, 1'700'000'000u);
    EXPECT_EQ(p.passes, 4u);
    EXPECT_EQ(p.mailed, kMailedUnreadable);
}

// A disk whose verifier kept a state of the first version carries on there,
// and its file is rewritten in the new version.
// Files of the second version (no outbox, no start time) still give their
// pass back, with nothing pending.
TEST(VerifyState, SecondVersionIsStillRead) {
    const VerifyProgress p{.offset = 4 * kMiB, .bad_blocks = 2, .bad_runs = 1, .next_block = 8193,
                           .ranges = {{8192, 2}}, .passes = 3, .mailed = kMailedUnreadable, .block_size = 512,
                           .device = "/dev/sdq", .pid = 4711, .updated = 1'800'000'000};
    std::string v3 = format_state(kDisk, p);
    std::string v2 = "skavreld verify state 2\n" + v3.substr(v3.find('\n') + 1, v3.find("pending ") - v3.find('\n') - 1);
    VerifyProgress got;
    ASSERT_EQ(parse_state(v2, kDisk, got), StateCheck::Ok) << v2;
    EXPECT_EQ(got, p);
    EXPECT_EQ(got.pending, 0u);
}

// Files of the third version (no activity) give everything back, the
// activity Unknown; an activity this verifier does not know reads as Unknown
// rather than losing the pass.
TEST(VerifyState, ThirdVersionIsStillReadWithoutActivity) {
    VerifyProgress p{.offset = 4 * kMiB, .ranges = {{8192, 2}}, .pass_started = 1'800'000'000, .passes = 3,
                     .block_size = 512, .device = "/dev/sdq", .pid = 4711, .updated = 1'800'000'000,
                     .pending = kPendingPassCompleted, .next_mail = 1'800'000'300, .last_pass_started = 1'799'000'000,
                     .started = 1234};
    const std::string v4 = format_state(kDisk, p);
    const std::string v3 = "skavreld verify state 3\n" +
                           v4.substr(v4.find('\n') + 1, v4.find("activity ") - v4.find('\n') - 1);
    VerifyProgress got;
    ASSERT_EQ(parse_state(v3, kDisk, got), StateCheck::Ok) << v3;
    EXPECT_EQ(got, p);
    EXPECT_EQ(got.activity, VerifyActivity::Unknown);

    p.activity_until = 1'800'000'060;
    std::string newer = format_state(kDisk, p);
    newer.replace(newer.find("activity 0"), 10, "activity 77");
    ASSERT_EQ(parse_state(newer, kDisk, got), StateCheck::Ok) << newer;
    EXPECT_EQ(got.activity, VerifyActivity::Unknown);
    EXPECT_EQ(got.activity_until, 1'800'000'060u);
}

// The schedule's end of the pass under way, or at rest of the next one: a
// week after its start, which at rest is the next pass's due time.
TEST(VerifyState, PassDeadlineIsAWeekAfterTheStartOfThePassOnItsSchedule) {
    constexpr std::uint64_t kWeek = 10080 * 60;
    struct Case {
        const char* name;
        VerifyProgress p;
        std::uint64_t want;
    } cases[] = {
        {"nothing known", {}, 0},
        {"first pass under way", {.pass_started = 1'000'000}, 1'000'000 + kWeek},
        // A pass under way is measured from its own start, whatever the last one did.
        {"pass under way after others", {.pass_started = 2'000'000, .last_pass_started = 1'000'000}, 2'000'000 + kWeek},
        // Ended early on its first day: the next starts a week and the pause after the last start.
        {"at rest", {.last_completed = 1'086'400, .last_pass_started = 1'000'000},
         1'000'000 + kWeek + kPassPauseSeconds + kWeek},
        {"completed without a known start", {.last_completed = 1'086'400}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pass_deadline(c.p), c.want);
    }
}

// The largest state a real disk gives: a SCSI disk whose unit serial page
// is 251 unprintable bytes (kept as hex) and whose designator is a 247-byte
// EUI-64 (hex too), the longest model and serial number any transport
// gives, the longest device name the scan makes, 16 + 16 ranges and every
// count and time as long as the disk allows. It outgrew the 4,096 bytes a
// file used to be read up to: it was read back as damaged, its pass and
// any pending warning lost. Now it is read back whole, and so is the
// largest the writer can make at all.
TEST(VerifyState, TheLargestStateRoundTrips) {
    std::array<std::uint8_t, 255> serial_page{};
    serial_page[1] = 0x80;
    serial_page[2] = 0;
    serial_page[3] = 251;
    std::fill(serial_page.begin() + 4, serial_page.end(), 0x01);
    std::array<std::uint8_t, 255> id_page{};
    id_page[1] = 0x83;
    id_page[3] = 251;
    id_page[4] = 0x01;  // binary
    id_page[5] = 0x02;  // EUI-64, of the logical unit
    id_page[7] = 247;
    std::fill(id_page.begin() + 8, id_page.end(), 0xFF);
    const std::string unique = scsi_unique_id(vpd_unit_serial(serial_page), vpd_designator(id_page));
    ASSERT_EQ(unique.size(), 7 + 502 + 1 + 6 + 494u) << unique;

    auto largest = [](const DiskIdentity& id, std::uint32_t block_size, std::string device) {
        const std::uint64_t blocks = id.capacity / block_size;
        const std::uint64_t far = 18'000'000'000'000'000'000ULL;  // 20 digits
        VerifyProgress p{.offset = id.capacity - 1, .bad_blocks = blocks, .bad_runs = blocks,
                         .next_block = blocks, .skipped_blocks = blocks, .pass_started = far, .first_started = far,
                         .last_completed = far, .last_bad_blocks = blocks, .last_skipped_blocks = blocks,
                         .passes = far, .mailed = UINT32_MAX, .block_size = block_size, .device = std::move(device),
                         .pid = INT32_MAX, .updated = far, .pending = UINT32_MAX, .mail_tries = far,
                         .next_mail = far, .mail_failures = far, .last_bad_runs = far, .last_pass_started = far,
                         .started = far, .activity = VerifyActivity::Mailing, .activity_until = far,
                         .held_passes = far, .held_bad_blocks = far, .held_bad_runs = far,
                         .held_skipped_blocks = far, .held_pass_started = far, .held_completed = far};
        // As many digits as ranges that do not overlap can have: all past the
        // largest power of ten the disk's blocks reach, each as long as the
        // space between them.
        std::uint64_t low = 1;
        while (low <= blocks / 10)
            low *= 10;
        const std::uint64_t step = (blocks - low) / kStateRanges;
        for (std::uint64_t i = 0; i < kStateRanges; i++) {
            p.ranges.push_back({low + i * step, step});
            p.last_ranges.push_back({low + i * step, step});
            p.held_ranges.push_back({low + i * step, step});
        }
        return p;
    };
    struct Case {
        const char* name;
        DiskIdentity id;
        std::uint32_t block_size;
        std::string device;
    } cases[] = {
        {"a real disk", {std::string(40, 'M'), std::string(20, 'S'), UINT64_MAX / 512 * 512, unique}, 512,
         "/dev/nvme2147483647n2147483647"},
        {"the writer's largest",
         {std::string(kStateTextMax, 'M'), std::string(kStateTextMax, 'S'), UINT64_MAX, std::string(kStateUniqueMax, 'U')},
         1, std::string(kStateTextMax, 'D')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VerifyProgress p = largest(c.id, c.block_size, c.device);
        const std::string text = format_state(c.id, p);
        std::printf("%s: %zu bytes\n", c.name, text.size());
        EXPECT_LE(text.size(), kStateMax);
        VerifyProgress got;
        ASSERT_EQ(parse_state(text, c.id, got), StateCheck::Ok);
        EXPECT_EQ(got, p);
    }

    // Saved and loaded through the files, as the verifier does.
    const fs::path dir = fs::path(::testing::TempDir()) / ("largest-" + std::to_string(::getpid()));
    const DiskIdentity& id = cases[0].id;
    const VerifyProgress p = largest(id, 512, cases[0].device);
    ASSERT_EQ(save_state_file(dir.string(), (dir / "disk").string(), format_state(id, p), false), 0);
    std::string text;
    ASSERT_EQ(load_state_file((dir / "disk").string(), text), 0);
    VerifyProgress got;
    EXPECT_EQ(parse_state(text, id, got), StateCheck::Ok);
    EXPECT_EQ(got, p);
    fs::remove_all(dir);
}

// What would make a file longer than the writer's bound is never written:
// an identity no disk gives keeps no state, a longer device path is written
// empty, and only the ranges a file holds are written.
TEST(VerifyState, TheWriterStaysWithinItsBounds) {
    auto thing_with = [](const char* model, const char* serial, const char* unique) {
        Thing t{};
        t.model = const_cast<char*>(model);
        t.serial = const_cast<char*>(serial);
        t.unique_id = const_cast<char*>(unique);
        t.capacity = kDisk.capacity;
        return t;
    };
    const std::string at(kStateTextMax, 'x'), over(kStateTextMax + 1, 'x');
    const std::string unique_at(kStateUniqueMax, 'u'), unique_over(kStateUniqueMax + 1, 'u');
    DiskIdentity id;
    EXPECT_TRUE(verify_identity(thing_with(at.c_str(), at.c_str(), unique_at.c_str()), id));
    EXPECT_FALSE(verify_identity(thing_with(over.c_str(), "S", nullptr), id));
    EXPECT_FALSE(verify_identity(thing_with("M", over.c_str(), nullptr), id));
    EXPECT_FALSE(verify_identity(thing_with("M", "S", unique_over.c_str()), id));

    VerifyProgress p{.device = std::string(kStateTextMax + 1, '/')};
    for (std::uint64_t i = 0; i < kStateRanges + 3; i++)
        p.ranges.push_back({i * 2, 1});
    VerifyProgress got;
    ASSERT_EQ(parse_state(format_state(kDisk, p), kDisk, got), StateCheck::Ok);
    EXPECT_EQ(got.device, "");
    EXPECT_EQ(got.ranges.size(), kStateRanges);
    EXPECT_EQ(got.ranges.back(), (BlockRange{(kStateRanges - 1) * 2, 1}));
}

TEST_F(VerifyStateRun, FirstVersionFileResumesAndIsRewrittenInTheNewVersion) {
    auto hex = [](const std::string& t) {
        std::string h;
        for (unsigned char c : t)
            h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
        return h;
    };
    put(state_path(capacity), "skavreld verify state 1\nmodel " + hex(model) + "\nserial " + hex(serial) +
                                  "\ncapacity " + std::to_string(capacity) + "\noffset " +
                                  std::to_string(7 * rate) + "\nbad_blocks 3\nbad_runs 2\n");
    run(capacity, 0.99);
    EXPECT_EQ(log_lines().back(), line("resuming verify of /dev/sdq at byte 29360128"));
    EXPECT_EQ(dev->reads.at(0).offset, 7 * rate);
    EXPECT_EQ(saved().rfind("skavreld verify state 4\n", 0), 0u);
    EXPECT_EQ(place(saved_state(capacity)),
              place({.offset = 8 * rate, .bad_blocks = 3, .bad_runs = 2, .next_block = 8 * rate / 512}));
}

// A namespace or unit with unique ids has a file of its own; one whose ids
// cannot be trusted keeps none, as a disk without a serial.
TEST_F(VerifyStateRun, UniqueIdsNameTheirOwnFileAndAnEmptyOneKeepsNone) {
    std::string unique = "nsid 2";
    thing.unique_id = unique.data();
    run(capacity, 0.99);
    const fs::path own = state_dir() / state_file_name({model, serial, capacity, unique});
    EXPECT_NE(own, state_path(capacity));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_FALSE(fs::exists(state_path(capacity)));

    fs::remove_all(state_dir());
    put(state_path(capacity), state_of(5 * rate));
    unique.clear();
    dev->reads.clear();
    m.renames.clear();
    run(capacity, 1.99);
    EXPECT_EQ(dev->reads.at(0).offset, 0u);
    EXPECT_EQ(saved(), state_of(5 * rate)) << "neither read nor written";
    EXPECT_TRUE(m.renames.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(state_dir()), fs::directory_iterator()), 1);
}

// An offset off the k x rate grid is taken back to its slice.
TEST_F(VerifyStateRun, OffsetOffTheGridResumesAtTheStartOfItsSlice) {
    put(state_path(capacity), state_of(7 * rate + 4095));
    run(capacity, 0.99);
    EXPECT_EQ(log_lines().back(), line("resuming verify of /dev/sdq at byte 29360128"));
    EXPECT_EQ(dev->reads.at(0).offset, 7 * rate);
}

TEST_F(VerifyStateRun, CompletedPassLeavesOffsetZeroAndTheNextStartBeginsQuietly) {
    put(state_path(capacity), format_state(identity(capacity), {.offset = capacity - rate,
                                                                .bad_blocks = 5,
                                                                .bad_runs = 1,
                                                                .skipped_blocks = 30,
                                                                .ranges = {{77, 5}},
                                                                .pass_started = 1'700'000'000,
                                                                .first_started = 1'600'000'000,
                                                                .passes = 2,
                                                                .mailed = kMailedUnreadable | kMailedGone}));
    const std::uint64_t t0 = wall_s();
    run(capacity, 3.99);  // the last slice, the pause, the first slice of the next pass
    VerifyProgress p = saved_state(capacity);
    EXPECT_EQ(place(p), place_after(1));
    // The pass's figures are the last pass's now, its end is stamped when
    // its last minute is over, and the next pass starts after the pause,
    // its unreadable blocks yet to be told.
    EXPECT_EQ(p.passes, 3u);
    EXPECT_EQ(p.last_bad_blocks, 5u);
    EXPECT_EQ(p.last_skipped_blocks, 30u);
    EXPECT_EQ(p.last_completed, t0 + 60);
    EXPECT_EQ(p.pass_started, t0 + 60 + 120);
    EXPECT_EQ(p.first_started, 1'600'000'000u);
    EXPECT_EQ(p.mailed, 0u);
    const std::string start = line("starting verify of /dev/sdq at 4.0 Mb per minute");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{start, line("resuming verify of /dev/sdq at byte 42274390016"),
                                                     // counted before the restart
                                                     line("verify of /dev/sdq met 5 unreadable blocks"),
                                                     line("verify of /dev/sdq skipped 30 blocks of bad areas"),
                                                     line("completed verify of /dev/sdq"), start}));
}

// A state at the start of a pass (a completed pass leaves offset 0) begins a
// new pass quietly; one stopped inside the first slice carries on with what
// it counted there, still without a line about resuming at byte 0.
TEST_F(VerifyStateRun, StateAtByteZeroStartsQuietly) {
    struct Case {
        const char* name;
        VerifyProgress saved;
        std::string want;
        std::uint64_t passes;
        bool new_pass;
    } cases[] = {
        {"pass completed",
         {.first_started = 1'600'000'000, .last_completed = 1'700'000'000, .last_bad_blocks = 4, .passes = 3},
         place_after(1), 3, true},
        {"stopped in slice 0",
         {.bad_blocks = 2, .bad_runs = 1, .next_block = 4096, .ranges = {{100, 2}}, .pass_started = 1'700'000'000,
          .first_started = 1'700'000'000},
         place({.offset = rate, .bad_blocks = 2, .bad_runs = 1, .next_block = rate / 512, .ranges = {{100, 2}}}), 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.syslog_lines.clear();
        put(state_path(capacity), format_state(identity(capacity), c.saved));
        const std::uint64_t t0 = wall_s();
        run(capacity, 0.99);
        EXPECT_EQ(log_lines(), std::vector<std::string>{line("starting verify of /dev/sdq at 4.0 Mb per minute")});
        VerifyProgress p = saved_state(capacity);
        EXPECT_EQ(place(p), c.want);
        EXPECT_EQ(p.passes, c.passes);
        EXPECT_EQ(p.pass_started, c.new_pass ? t0 : 1'700'000'000u);
        EXPECT_EQ(p.last_bad_blocks, c.saved.last_bad_blocks);
    }
}

// The cap on error lines is the pass's, whatever restarts it had.
TEST_F(VerifyStateRun, ErrorLineCapHoldsAcrossARestart) {
    put(state_path(capacity), state_of(capacity - 2 * rate, 9, 9));
    dev->bad_blocks = {(capacity - 2 * rate) / 512 + 10, (capacity - rate) / 512 + 10};
    run(capacity, 2.5);
    const std::string first = std::to_string((capacity - 2 * rate) / 512 + 10);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               line("starting verify of /dev/sdq at 4.0 Mb per minute"),
                               line("resuming verify of /dev/sdq at byte 42270195712"),
                               line("read error on /dev/sdq at block " + first + ": No data available"),
                               line("1 more unreadable ranges on /dev/sdq not logged"),
                               line("verify of /dev/sdq met 11 unreadable blocks"),
                               line("completed verify of /dev/sdq"),
                           }));
}

// Anyone who can write into the state directory could plant a state that
// makes a disk skip most of its pass: such a directory is neither read nor
// written.
TEST_F(VerifyStateRun, StateDirectoryOthersCouldWriteIsRefused) {
    const std::string planted = state_of(10000 * rate);
    struct Case {
        const char* name;
        fs::perms mode;
        bool other_owner;
        const char* why;
    } cases[] = {
        {"group may write", fs::perms(0775), false, "writable by group or others"},
        {"anyone may write, sticky", fs::perms(01777), false, "writable by group or others"},
        {"owned by another user", fs::perms(0755), true, "not owned by root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.syslog_lines.clear();
        m.renames.clear();
        m.exchanges.clear();
        dev->reads.clear();
        fs::remove_all(state_dir());
        put(state_path(capacity), planted);
        fs::permissions(state_dir(), c.mode);
        m.euid = ::geteuid();
        if (c.other_owner) {
            if (::geteuid() == 0)
                ASSERT_EQ(::chown(state_dir().c_str(), 4321, 4321), 0);
            else
                m.euid = 0;  // the simulated verifier is root; the directory is the test's
        }
        run(capacity, 1.99);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   line("ignoring verify state directory " + state_dir().string() + ": " + c.why),
                                   line("starting verify of /dev/sdq at 4.0 Mb per minute")}));
        EXPECT_EQ(dev->reads.at(0).offset, 0u);
        EXPECT_EQ(saved(), planted);
        EXPECT_TRUE(m.renames.empty());
        EXPECT_TRUE(m.exchanges.empty());
        EXPECT_EQ(std::distance(fs::directory_iterator(state_dir()), fs::directory_iterator()), 1);
    }
    m.euid = ::geteuid();
}

TEST_F(VerifyStateRun, AnythingThatDoesNotMatchStartsAtZeroWithALine) {
    const std::string path = state_path(capacity).string();
    struct Case {
        const char* name;
        std::string text;
        std::string why;
    } cases[] = {
        {"damaged", "skavreld verify state 1\nmodel 41\n", "not a verify state file"},
        {"foreign", "#!/bin/sh\nrm -rf /\n", "not a verify state file"},
        {"huge", std::string(1 << 20, 'x'), "not a verify state file"},
        // What a power cut can leave of a file whose data never reached the
        // disk whole: its length, and zeros where the data never came.
        {"zeros where the rest never came",
         format_state(identity(capacity), {.offset = 5 * rate}).substr(0, 300) + std::string(300, '\0'),
         "not a verify state file"},
        {"another disk", format_state({model, "SN0002", capacity, ""}, {.offset = 5 * rate}),
         "written for another disk"},
        {"changed capacity", format_state({model, serial, capacity + 4096, ""}, {.offset = 5 * rate}),
         "written for another disk"},
        {"offset at the end", state_of(capacity), "offset beyond the end of the disk"},
        {"another block size", format_state(identity(capacity), {.offset = 5 * rate, .block_size = 4096}),
         "written for another block size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.syslog_lines.clear();
        dev->reads.clear();
        put(path, c.text);
        run(capacity, 0.99);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{line("ignoring verify state " + path + ": " + c.why),
                                                         line("starting verify of /dev/sdq at 4.0 Mb per minute")}));
        ASSERT_FALSE(dev->reads.empty());
        EXPECT_EQ(dev->reads[0].offset, 0u);
        EXPECT_EQ(place(saved_state(capacity)), place_after(1)) << "replaced by this disk's own";
    }
}

// Whatever sits at the file's place is read at most, never followed.
TEST_F(VerifyStateRun, HostileFilesAreNeitherFollowedNorWaitedOn) {
    const fs::path path = state_path(capacity);
    const fs::path outside = dir / "outside";
    put(outside, state_of(5 * rate));
    fs::create_directories(state_dir());

    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> lines;
    } cases[] = {
        // Neither read nor replaced: said once.
        {"symlink", [&] { fs::create_symlink(outside, path); },
         {line("ignoring verify state " + path.string() + ": Too many levels of symbolic links"),
          line("starting verify of /dev/sdq at 4.0 Mb per minute"),
          "safefile:N(safe_write):refusing to replace " + path.filename().string() +
              ": a symbolic link is there\n",
          line("can't save verify state " + path.string() + ": Operation not permitted")}},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         {line("ignoring verify state " + path.string() + ": not a verify state file"),
          line("starting verify of /dev/sdq at 4.0 Mb per minute"),
          "safefile:N(safe_write):refusing to replace " + path.filename().string() + ": a FIFO is there\n",
          line("can't save verify state " + path.string() + ": Operation not permitted")}},
        // A stale temporary name is removed and a new file made.
        {"fifo as the temporary file", [&] { ASSERT_EQ(::mkfifo((path.string() + ".tmp").c_str(), 0600), 0); },
         {line("starting verify of /dev/sdq at 4.0 Mb per minute")}},
        {"symlinked temporary file",
         [&] { fs::create_symlink(outside, path.string() + ".tmp"); },
         {line("starting verify of /dev/sdq at 4.0 Mb per minute")}},
    };
    const std::string outside_text = slurp(outside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.syslog_lines.clear();
        dev->reads.clear();
        fs::remove(path);
        fs::remove(path.string() + ".tmp");
        sk::safe_forget();  // each case a verifier of its own
        c.make();
        run(capacity, 1.99);
        std::vector<std::string> got = log_lines();
        for (std::string& l : got)
            l = std::regex_replace(l, std::regex("^safefile:[0-9]+"), "safefile:N");
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(dev->reads.at(0).offset, 0u);
        EXPECT_EQ(slurp(outside), outside_text) << "never written through a link";
    }
}

// Device text goes into the file, never into its name.
TEST_F(VerifyStateRun, NameThatWouldEscapeTheDirectoryStaysInside) {
    model = "../../../../../../tmp/x";
    serial = "../../escape/" + std::string(200, 'A');
    thing.model = model.data();
    thing.serial = serial.data();
    run(capacity, 0.99);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory())
            files.push_back(e.path());
    EXPECT_EQ(files, std::vector<fs::path>{state_path(capacity)});
    EXPECT_EQ(state_path(capacity).parent_path(), state_dir());
    EXPECT_EQ(place(saved_state(capacity)), place_after(1));
}

TEST_F(VerifyStateRun, DiskWithoutSerialStartsAtZeroAndKeepsNoState) {
    // A file for a disk of the same model and capacity without a serial.
    serial = "";
    const std::string text = state_of(5 * rate);
    put(state_path(capacity), text);
    for (const char* s : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(s ? "empty" : "null");
        m.syslog_lines.clear();
        dev->reads.clear();
        thing.serial = const_cast<char*>(s);
        run(capacity, 1.99);
        EXPECT_EQ(dev->reads.at(0).offset, 0u);
        EXPECT_EQ(log_lines(), std::vector<std::string>{line("starting verify of /dev/sdq at 4.0 Mb per minute")});
        EXPECT_EQ(saved(), text);
        EXPECT_TRUE(m.renames.empty());
    }
}

// State that cannot be written costs one line per pass and nothing else.
TEST_F(VerifyStateRun, UnwritableStateCostsOneLinePerPass) {
    const std::uint64_t tiny = 5000;  // one slice per pass
    put(dir / "prefix/var/lib", "a file where the directory should be");
    make_device(tiny);
    EXPECT_EQ(run(tiny, 6.5).how, sim::Ended::SleepLimit);
    const std::string path = (state_dir() / state_file_name(identity(tiny))).string();
    const std::string fail = line("can't save verify state " + path + ": Not a directory");
    const std::string start = line("starting verify of /dev/sdq at 4.9 Kb per minute");
    const std::string done = line("completed verify of /dev/sdq");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{start, done, fail, start, done, fail, start}));
    EXPECT_EQ(dev->reads.size(), 3u);
}

TEST_F(VerifyStateRun, DirectoryInThePlaceOfTheFileIsIgnoredAndReportedOnce) {
    fs::create_directories(state_path(capacity));
    run(capacity, 2.99);
    const std::string path = state_path(capacity).string();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("ignoring verify state " + path + ": Is a directory"),
                                                     line("starting verify of /dev/sdq at 4.0 Mb per minute"),
                                                     line("can't save verify state " + path + ": Is a directory")}));
    EXPECT_EQ(dev->reads.size(), 12u);
}

}  // namespace
}  // namespace verify_test
