#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "report/metrics.h"
#include "sim/devices.h"
#include "sim/run_harness.h"
#include "sim/sim_machine.h"
#include "sim/text.h"
#include "verify/verify_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(Metrics, LabelValuesAreEscapedAndValidUtf8) {
    struct Case {
        std::string raw, want;
    } cases[] = {
        {"WD-WCC4E1234567", "WD-WCC4E1234567"},
        {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
        {"caf\xC3\xA9 \xF0\x9F\x92\xBE", "caf\xC3\xA9 \xF0\x9F\x92\xBE"},  // valid UTF-8 is kept
        {"x\xFFy", "x\xEF\xBF\xBDy"},                                      // a byte that is never UTF-8
        {"\xC3", "\xEF\xBF\xBD"},                                          // cut short at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD\\\""},  // a quote inside a broken sequence is still escaped
    };
    for (const Case& c : cases)
        EXPECT_EQ(label_value(c.raw), c.want) << c.raw;
}

// Disks a fleet will show: an ordinary one, one whose serial holds a quote, a
// backslash and a line feed and whose model is not UTF-8, and a unit behind
// a controller (no block device).
std::vector<InventoryDisk> fixture_disks() {
    return {
        {"/dev/sda", "/dev/sda -d ata", "QEMU HARDDISK", "QM00001", "2.5+", 10737418240, 1, 1, "disk-0123456789abcdef"},
        {"/dev/sdb", "/dev/sdb", "ST\xB5 4000", "Z\"1\\2\n3", "0007", 4000787030016, 0, 1, "disk-fedcba9876543210"},
        {"", "/dev/twa0 -d 3ware,5", "UNIT FIVE", "TWA0005", "FW5", 1000204886016, 1, 0, ""},
    };
}

TEST(Metrics, TheDaemonsFileHoldsItsStartAndEveryDisk) {
    EXPECT_EQ(daemon_metrics(1765800000, fixture_disks()),
              "# HELP skavreld_start_timestamp_seconds When the daemon last started, in seconds since the epoch.\n"
              "# TYPE skavreld_start_timestamp_seconds gauge\n"
              "skavreld_start_timestamp_seconds 1765800000\n"
              "# HELP skavreld_disk_info A disk the daemon found at its start, with its names; always 1.\n"
              "# TYPE skavreld_disk_info gauge\n"
              "skavreld_disk_info{device=\"/dev/sda\",serial=\"QM00001\",model=\"QEMU HARDDISK\",firmware=\"2.5+\","
              "smart_device=\"/dev/sda -d ata\"} 1\n"
              "skavreld_disk_info{device=\"/dev/sdb\",serial=\"Z\\\"1\\\\2\\n3\",model=\"ST\xEF\xBF\xBD 4000\","
              "firmware=\"0007\",smart_device=\"/dev/sdb\"} 1\n"
              "skavreld_disk_info{device=\"/dev/twa0 -d 3ware,5\",serial=\"TWA0005\",model=\"UNIT FIVE\","
              "firmware=\"FW5\",smart_device=\"/dev/twa0 -d 3ware,5\"} 1\n"
              "# HELP skavreld_disk_capacity_bytes Capacity of the disk in bytes.\n"
              "# TYPE skavreld_disk_capacity_bytes gauge\n"
              "skavreld_disk_capacity_bytes{device=\"/dev/sda\",serial=\"QM00001\"} 10737418240\n"
              "skavreld_disk_capacity_bytes{device=\"/dev/sdb\",serial=\"Z\\\"1\\\\2\\n3\"} 4000787030016\n"
              "skavreld_disk_capacity_bytes{device=\"/dev/twa0 -d 3ware,5\",serial=\"TWA0005\"} 1000204886016\n"
              "# HELP skavreld_disk_smart_monitored 1 when smartd is set to watch the disk.\n"
              "# TYPE skavreld_disk_smart_monitored gauge\n"
              "skavreld_disk_smart_monitored{device=\"/dev/sda\",serial=\"QM00001\"} 1\n"
              "skavreld_disk_smart_monitored{device=\"/dev/sdb\",serial=\"Z\\\"1\\\\2\\n3\"} 0\n"
              "skavreld_disk_smart_monitored{device=\"/dev/twa0 -d 3ware,5\",serial=\"TWA0005\"} 1\n"
              "# HELP skavreld_disk_verified 1 when the disk's surface is verified.\n"
              "# TYPE skavreld_disk_verified gauge\n"
              "skavreld_disk_verified{device=\"/dev/sda\",serial=\"QM00001\"} 1\n"
              "skavreld_disk_verified{device=\"/dev/sdb\",serial=\"Z\\\"1\\\\2\\n3\"} 1\n"
              "skavreld_disk_verified{device=\"/dev/twa0 -d 3ware,5\",serial=\"TWA0005\"} 0\n");
    // No disk at all: the start alone, no family without samples.
    EXPECT_EQ(daemon_metrics(7, {}),
              "# HELP skavreld_start_timestamp_seconds When the daemon last started, in seconds since the epoch.\n"
              "# TYPE skavreld_start_timestamp_seconds gauge\n"
              "skavreld_start_timestamp_seconds 7\n");
}

TEST(Metrics, AVerifiersFileShowsWhereItsPassStands) {
    const std::string labels = "{device=\"/dev/sdb\",serial=\"Z\\\"1\\\\2\\n3\"}";
    auto family = [&](const char* name, const char* type, const char* help, const char* value) {
        return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + labels +
               " " + value + "\n";
    };
    const std::string position = family("skavreld_verify_position_bytes", "gauge",
                                        "Where the current verify pass stands.", "1073741824");
    const std::string started = family("skavreld_verify_pass_started_timestamp_seconds", "gauge",
                                       "When the current verify pass started.", "1765700000");
    const std::string first = family("skavreld_verify_first_pass_started_timestamp_seconds", "gauge",
                                     "When the first verify pass of the disk on this host started.", "1765000000");
    const std::string unreadable = family("skavreld_verify_unreadable_blocks", "gauge",
                                          "Unreadable blocks met so far in the current verify pass.", "3");
    const std::string skipped = family("skavreld_verify_skipped_blocks", "gauge",
                                       "Blocks of bad areas passed over unread in the current verify pass.", "0");
    // The outbox: whether a warning waits, and the refused attempts so far.
    auto mail = [&](const char* pending, const char* failures) {
        return family("skavreld_verify_mail_pending", "gauge",
                      "1 while a warning about the disk waits for the mail system to accept it.", pending) +
               family("skavreld_verify_mail_failures_total", "counter",
                      "Attempts to mail a warning about the disk that the mail system refused.", failures);
    };
    const std::string updated = mail("0", "0") +
                                family("skavreld_verify_updated_timestamp_seconds", "gauge",
                                       "When the verifier last wrote these figures.", "1765800000");
    // Slice 3 of 396,903,475 bytes (a week's share of the disk) was due 180 s
    // after the start; saved 100,000 s after it.
    const std::string behind = family("skavreld_verify_behind_seconds", "gauge",
                                      "How far the current verify pass is behind its week, when it was last saved.",
                                      "99820");
    // A week after the start of the pass under way.
    const std::string deadline =
        family("skavreld_verify_pass_deadline_timestamp_seconds", "gauge",
               "When the current verify pass (between passes: the next) completes on its schedule, a week after it "
               "starts.",
               "1766304800");
    // One sample per activity, 1 for the current one; then when its wait ends.
    auto activity = [&](const char* now, const char* until) {
        std::string s = "# HELP skavreld_verify_activity What the verifier is doing: 1 for the activity it is in, 0 "
                        "for the others.\n# TYPE skavreld_verify_activity gauge\n";
        const std::string open = std::string(labels).substr(0, std::string(labels).size() - 1);
        for (const char* a : {"reading", "waiting_idle", "resting", "turn", "mailing"})
            s += "skavreld_verify_activity" + open + ",activity=\"" + a + "\"} " +
                 (std::string(a) == now ? "1" : "0") + "\n";
        if (until != nullptr)
            s += family("skavreld_verify_waiting_until_timestamp_seconds", "gauge",
                        "When the verifier's wait ends: its place in the week, the next pass, its turn or its next "
                        "mail attempt; absent while it reads.",
                        until);
        return s;
    };
    auto last_unreadable = [&](const char* n) {
        return family("skavreld_verify_last_pass_unreadable_blocks", "gauge",
                      "Unreadable blocks met in the last completed verify pass; 0 until one has.", n);
    };
    const DiskIdentity id{"ST\xB5 4000", "Z\"1\\2\n3", 4000787030016, ""};

    struct Case {
        const char* name;
        VerifyProgress p;
        std::string want;
    } cases[] = {
        {"never completed",
         [] {
             VerifyProgress p;
             p.offset = 1073741824, p.bad_blocks = 3, p.pass_started = 1765700000, p.first_started = 1765000000;
             p.updated = 1765800000, p.device = "/dev/sdb";
             return p;
         }(),
         position + started + first + unreadable + skipped + last_unreadable("0") +
             family("skavreld_verify_passes_completed_total", "counter",
                    "Verify passes completed on the disk on this host.", "0") +
             updated + behind + deadline},
        {"completed twice, the last with errors",
         [] {
             VerifyProgress p;
             p.offset = 1073741824, p.bad_blocks = 3, p.pass_started = 1765700000, p.first_started = 1765000000;
             p.updated = 1765800000, p.last_completed = 1765690000, p.last_bad_blocks = 12, p.passes = 2;
             return p;
         }(),
         position + started + first + unreadable + skipped +
             family("skavreld_verify_last_pass_completed_timestamp_seconds", "gauge",
                    "When the last verify pass completed; absent until one has.", "1765690000") +
             last_unreadable("12") +
             family("skavreld_verify_passes_completed_total", "counter",
                    "Verify passes completed on the disk on this host.", "2") +
             updated + behind + deadline},
        {"a pass that ran ahead, resting until its week is over: not behind",
         [] {
             VerifyProgress p;
             p.first_started = 1765000000, p.updated = 1765800000, p.last_completed = 1765690000, p.passes = 1;
             return p;
         }(),
         family("skavreld_verify_position_bytes", "gauge", "Where the current verify pass stands.", "0") +
             first +
             family("skavreld_verify_unreadable_blocks", "gauge",
                    "Unreadable blocks met so far in the current verify pass.", "0") +
             skipped +
             family("skavreld_verify_last_pass_completed_timestamp_seconds", "gauge",
                    "When the last verify pass completed; absent until one has.", "1765690000") +
             last_unreadable("0") +
             family("skavreld_verify_passes_completed_total", "counter",
                    "Verify passes completed on the disk on this host.", "1") +
             updated +
             family("skavreld_verify_behind_seconds", "gauge",
                    "How far the current verify pass is behind its week, when it was last saved.", "0")},
        {"resumed from an older state file: start times unknown",
         [] {
             VerifyProgress p;
             p.offset = 1073741824, p.bad_blocks = 3, p.updated = 1765800000;
             return p;
         }(),
         position + unreadable + skipped + last_unreadable("0") +
             family("skavreld_verify_passes_completed_total", "counter",
                    "Verify passes completed on the disk on this host.", "0") +
             updated},
        {"a warning waits for the mail system",
         [] {
             VerifyProgress p;
             p.offset = 1073741824, p.bad_blocks = 3, p.updated = 1765800000;
             p.pending = kPendingUnreadable, p.mail_tries = 2, p.mail_failures = 5;
             return p;
         }(),
         position + unreadable + skipped + last_unreadable("0") +
             family("skavreld_verify_passes_completed_total", "counter",
                    "Verify passes completed on the disk on this host.", "0") +
             mail("1", "5") +
             family("skavreld_verify_updated_timestamp_seconds", "gauge",
                    "When the verifier last wrote these figures.", "1765800000")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify_metrics("/dev/sdb", id, c.p), c.want) << c.name;

    // What the verifier does and until when; the deadline follows the schedule
    // (at rest: the next pass's start and its week), not the last completion.
    VerifyProgress reading;
    reading.offset = 1073741824, reading.bad_blocks = 3, reading.pass_started = 1765700000;
    reading.first_started = 1765000000, reading.updated = 1765800000, reading.device = "/dev/sdb";
    const std::string reading_head = position + started + first + unreadable + skipped + last_unreadable("0") +
                                     family("skavreld_verify_passes_completed_total", "counter",
                                            "Verify passes completed on the disk on this host.", "0") +
                                     updated + behind + deadline;
    struct Doing {
        VerifyActivity activity;
        std::uint64_t until;
        std::string want;
    } doing[] = {
        {VerifyActivity::Reading, 1765800500, activity("reading", nullptr)},
        {VerifyActivity::WaitingIdle, 1765803000, activity("waiting_idle", "1765803000")},
        {VerifyActivity::Turn, 1765802550, activity("turn", "1765802550")},
        {VerifyActivity::Mailing, 1765800300, activity("mailing", "1765800300")},
        // A wait without an end says no end.
        {VerifyActivity::WaitingIdle, 0, activity("waiting_idle", nullptr)},
    };
    for (const Doing& d : doing) {
        VerifyProgress p = reading;
        p.activity = d.activity, p.activity_until = d.until;
        EXPECT_EQ(verify_metrics("/dev/sdb", id, p), reading_head + d.want) << static_cast<int>(d.activity);
    }

    VerifyProgress rest;
    rest.first_started = 1765000000, rest.updated = 1765800000, rest.last_completed = 1765690000, rest.passes = 1;
    rest.last_pass_started = 1765600000;
    rest.activity = VerifyActivity::Resting, rest.activity_until = next_pass_due(rest);
    const std::string text = verify_metrics("/dev/sdb", id, rest);
    EXPECT_NE(text.find("skavreld_verify_pass_deadline_timestamp_seconds" + labels + " " +
                        std::to_string(1765600000 + 604800 + 120 + 604800) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(activity("resting", "1766204920")), std::string::npos) << text;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct MetricsFiles : testing::Test {
    sim::SimMachine m;
    fs::path dir;
    fs::path textfile;
    void SetUp() override {
        char tmpl[] = "/tmp/metrics_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        textfile = dir / "var/lib/prometheus/node-exporter";
    }
    void TearDown() override {
        sim::reset_daemon_globals();
        fs::remove_all(dir);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(textfile))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(MetricsFiles, WrittenWholeUnderATemporaryNameReadableByAll) {
    sim::Installed guard(m);
    fs::create_directories(textfile);
    const mode_t old = umask(077);
    int e = write_metrics_file(textfile.string(), "skavreld.prom", "a 1\n");
    umask(old);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "a 1\n");
    EXPECT_EQ(fs::status(textfile / "skavreld.prom").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // node_exporter reads every *.prom: the file being written is not one.
    ASSERT_EQ(m.renames.size(), 1u);
    EXPECT_EQ(m.renames[0].first, (textfile / "skavreld.prom.tmp").string());
    EXPECT_EQ(names(), std::vector<std::string>{"skavreld.prom"});

    // Later writes trade names with the live file; the one left under the
    // temporary name is rewritten whole next time, however long it was.
    ASSERT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "a longer line 2\n"), 0);
    ASSERT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "b 3\n"), 0);
    EXPECT_EQ(m.exchanges.size(), 2u);  // the first had no live file to trade with
    EXPECT_EQ(m.renames.size(), 1u);
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "b 3\n");
    EXPECT_EQ(slurp(textfile / "skavreld.prom.tmp"), "a longer line 2\n");
    // Where names cannot be exchanged, the rename.
    m.exchange_errno = EINVAL;
    ASSERT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "c 4\n"), 0);
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "c 4\n");
    EXPECT_EQ(names(), std::vector<std::string>{"skavreld.prom"});

    // Without the directory nothing is written and nothing is made.
    fs::remove_all(textfile);
    EXPECT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "a 1\n"), ENOENT);
    EXPECT_FALSE(fs::exists(textfile));
}

// A verifier keeps the directory open between its writes. One made again
// meanwhile (node_exporter reinstalled) costs at most the write that finds
// the old one gone; the next reaches the new directory, as does the first
// after the end of a pass, when the kept one is let go.
TEST_F(MetricsFiles, AKeptDirectoryGoneIsFoundAgain) {
    sim::Installed guard(m);
    fs::create_directories(textfile);
    MetricsDir kept;
    ASSERT_EQ(kept.write(textfile.string(), "skavreld.prom", "a 1\n"), 0);
    ASSERT_EQ(kept.write(textfile.string(), "skavreld.prom", "a 2\n"), 0);
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "a 2\n");

    fs::remove_all(textfile);
    fs::create_directories(textfile);
    EXPECT_NE(kept.write(textfile.string(), "skavreld.prom", "a 3\n"), 0);
    ASSERT_EQ(kept.write(textfile.string(), "skavreld.prom", "a 4\n"), 0);
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "a 4\n");

    // Renamed away whole: writes into the old one go on until the pass ends.
    const fs::path moved = textfile.string() + ".old";
    fs::rename(textfile, moved);
    fs::create_directories(textfile);
    ASSERT_EQ(kept.write(textfile.string(), "skavreld.prom", "a 5\n"), 0);
    EXPECT_EQ(slurp(moved / "skavreld.prom"), "a 5\n");
    kept.close();
    ASSERT_EQ(kept.write(textfile.string(), "skavreld.prom", "a 6\n"), 0);
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "a 6\n");
    fs::remove_all(moved);
}

// Someone who may write into node_exporter's directory plants things under
// the names the daemon writes. A hard link to a file (here the test's own,
// 0600), a symbolic link to it or a FIFO under the temporary name is
// removed and a new file made in its place; the file it led to keeps its
// bytes and mode, and the figures are written. Under the live name the
// same is refused, said once, and left as it is, with nothing left behind.
TEST_F(MetricsFiles, WhatOthersPlantUnderEitherNameIsNeverWrittenThrough) {
    sim::Installed guard(m);
    const fs::path victim = dir / "victim";
    const auto mode = fs::perms::owner_read | fs::perms::owner_write;
    enum Kind { HardLink, SymLink, Fifo };
    const auto plant = [&](Kind kind, const fs::path& at) {
        if (kind == HardLink)
            fs::create_hard_link(victim, at);
        else if (kind == SymLink)
            fs::create_symlink(victim, at);
        else
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    };
    struct Case {
        const char* name;
        Kind kind;
        const char* what;
    } cases[] = {{"hard link", HardLink, "a file with more than one link"},
                 {"symbolic link", SymLink, "a symbolic link"},
                 {"FIFO", Fifo, "a FIFO"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(textfile);
        std::ofstream(victim) << "root's own\n";
        fs::permissions(victim, mode);
        m.syslog_lines.clear();

        plant(c.kind, textfile / "skavreld.prom.tmp");
        for (const char* text : {"a 1\n", "b 2\n", "c 3\n"})
            ASSERT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", text), 0) << text;
        EXPECT_EQ(slurp(textfile / "skavreld.prom"), "c 3\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(textfile / "skavreld.prom")));
        EXPECT_EQ(slurp(victim), "root's own\n");
        EXPECT_EQ(fs::status(victim).permissions(), mode);
        EXPECT_EQ(fs::hard_link_count(victim), 1u);

        // Emptied, not made anew: a new directory may get the inode of one
        // before it, under which this process has said its refusal already.
        for (const auto& e : fs::directory_iterator(textfile))
            fs::remove(e.path());
        plant(c.kind, textfile / "skavreld.prom");
        for (const char* text : {"a 1\n", "b 2\n"})
            EXPECT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", text), EPERM) << text;
        EXPECT_EQ(slurp(victim), "root's own\n");
        EXPECT_EQ(fs::status(victim).permissions(), mode);
        EXPECT_EQ(names(), std::vector<std::string>{"skavreld.prom"}) << "nothing left under the temporary name";
        const fs::file_type left = fs::symlink_status(textfile / "skavreld.prom").type();
        EXPECT_EQ(left, c.kind == HardLink  ? fs::file_type::regular
                        : c.kind == SymLink ? fs::file_type::symlink
                                            : fs::file_type::fifo);
        EXPECT_EQ(fs::hard_link_count(victim), c.kind == HardLink ? 2u : 1u);
        ASSERT_EQ(m.syslog_lines.size(), 1u) << "said once";
        EXPECT_EQ(sim::strip_line_numbers(m.syslog_lines[0].text),
                  "safefile:N(safe_write):refusing to replace " + textfile.string() + "/skavreld.prom: " + c.what +
                      " is there\n");
    }
    // Every open under the directory neither follows a link nor waits on a
    // FIFO, and every create makes a new file.
    for (const auto& [path, flags] : m.opens) {
        if (path.rfind(textfile.string() + "/", 0) != 0)
            continue;
        EXPECT_EQ(flags & (O_NOFOLLOW | O_NONBLOCK), O_NOFOLLOW | O_NONBLOCK) << path;
        if (flags & O_CREAT) {
            EXPECT_TRUE(flags & O_EXCL) << path;
        }
    }
}

// A write that fails (the file system is full) leaves no temporary file,
// and what was live stays.
TEST_F(MetricsFiles, AFailedWriteLeavesNoTemporaryFile) {
    sim::Installed guard(m);
    fs::create_directories(textfile);
    ASSERT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "a 1\n"), 0);
    m.file_space = 3;
    EXPECT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "a longer text\n"), ENOSPC);
    EXPECT_EQ(names(), std::vector<std::string>{"skavreld.prom"});
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "a 1\n");
    m.file_space = -1;
    // The spare an exchange left is rewritten in place; that failing too.
    ASSERT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "b 2\n"), 0);
    ASSERT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "c 3\n"), 0);
    ASSERT_TRUE(fs::exists(textfile / "skavreld.prom.tmp"));
    m.file_space = 2;
    EXPECT_EQ(write_metrics_file(textfile.string(), "skavreld.prom", "a much longer text\n"), ENOSPC);
    EXPECT_EQ(names(), std::vector<std::string>{"skavreld.prom"});
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), "c 3\n");
}

// A whole start of the daemon on a machine with two disks, where an earlier
// start had verified a third that is gone now.
TEST_F(MetricsFiles, TheDaemonWritesTheInventoryAndRemovesTheFilesOfVanishedDisks) {
    sim::AtaSpec a;
    a.model = "DISK A", a.serial = "SNA", a.firmware = "FWA", a.sectors = 2097152;
    m.add_node("/dev/hda", sim::AtaDisk::make(a));
    a.model = "DISK C", a.serial = "", a.firmware = "FWC";  // no serial: verified, but keeps no state
    m.add_node("/dev/hdc", sim::AtaDisk::make(a));
    const std::string kept = "skavreld-" + state_file_name({"DISK A", "SNA", 2097152ULL * 512, ""}) + ".prom";

    fs::create_directories(textfile);
    for (const std::string& name : {kept, std::string("skavreld-disk-00000000000000aa.prom"),
                                    std::string("skavreld-disk-00000000000000bb.prom.tmp"),
                                    std::string("node_other.prom"), std::string("skavreld-disk-x.prom")})
        std::ofstream(textfile / name) << "# left\n";

    sim::RunResult r = sim::run_skavreld(m, {"-p", dir.string(), "root"});
    ASSERT_TRUE(r.returned);
    std::vector<std::string> want{kept, "node_other.prom", "skavreld-disk-x.prom", "skavreld.prom"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
    EXPECT_EQ(slurp(textfile / kept), "# left\n") << "a present disk's figures stay until its verifier writes";

    std::uint64_t written;
    std::vector<InventoryDisk> disks;
    ASSERT_TRUE(parse_inventory(slurp(dir / "var/lib/skavreld/inventory"), written, disks));
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].device, "/dev/hda");
    EXPECT_EQ(disks[0].state, kept.substr(9, 21));
    EXPECT_EQ(disks[1].state, "");
    EXPECT_EQ(slurp(textfile / "skavreld.prom"), daemon_metrics(written, disks));
    for (const auto& l : m.syslog_lines)
        EXPECT_NE(l.text.rfind("metrics:", 0), 0u) << l.text;
}

TEST_F(MetricsFiles, WithoutTheDirectoryTheDaemonSaysSoOnceAndWritesNone) {
    sim::AtaSpec a;
    a.model = "DISK A", a.serial = "SNA", a.firmware = "FWA", a.sectors = 2097152;
    m.add_node("/dev/hda", sim::AtaDisk::make(a));
    sim::RunResult r = sim::run_skavreld(m, {"-p", dir.string(), "root"});
    ASSERT_TRUE(r.returned);
    int said = 0;
    for (const auto& l : m.syslog_lines)
        if (sim::strip_line_numbers(l.text) ==
            "metrics:N(publish):no metrics directory " + textfile.string() + ": no metrics written\n")
            said++;
    EXPECT_EQ(said, 1);
    EXPECT_FALSE(fs::exists(textfile));
    EXPECT_TRUE(fs::exists(dir / "var/lib/skavreld/inventory"));

    // A verifier has nowhere to write either, and says nothing.
    m.syslog_lines.clear();
    sim::Installed guard(m);
    publish_verify(settings_for(dir.string(), "root", "testhost"), "disk-0123456789abcdef", "/dev/hda",
                   {"DISK A", "SNA", 1, ""}, {});
    EXPECT_TRUE(m.syslog_lines.empty());
    EXPECT_FALSE(fs::exists(textfile));
}

// A state directory that others may write is not the daemon's either: no
// inventory is written there (a planted link under its names stays as it
// is), and the daemon says so once, at its start, not at each probe.
TEST_F(MetricsFiles, TheDaemonWritesNothingIntoAStateDirectoryOthersMayWrite) {
    const fs::path state = dir / "var/lib/skavreld";
    fs::create_directories(state);
    fs::permissions(state, fs::perms(0777));
    std::ofstream(dir / "victim") << "root's own\n";
    fs::create_hard_link(dir / "victim", state / "inventory.tmp");
    fs::create_hard_link(dir / "victim", state / "inventory");
    sim::RunResult r = sim::run_skavreld(m, {"-p", dir.string(), "root"});
    ASSERT_TRUE(r.returned);
    {
        sim::Installed guard(m);
        publish_inventory(settings_for(dir.string(), "root", "testhost"), true);
    }
    const std::string line = "verify_state:N(daemon_state_dir):ignoring state directory " + state.string() +
                             ": writable by group or others: no inventory or state is read or written there\n";
    int said = 0;
    for (const auto& l : m.syslog_lines) {
        said += sim::strip_line_numbers(l.text) == line;
        EXPECT_EQ(l.text.find("can't write the inventory"), std::string::npos) << l.text;
    }
    EXPECT_EQ(said, 1);
    EXPECT_EQ(slurp(dir / "victim"), "root's own\n");
    EXPECT_EQ(fs::hard_link_count(dir / "victim"), 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 2);
}

}  // namespace

// The verifier's file is its state, as the state file says it, after every save.
namespace verify_test {
namespace {

using VerifierMetrics = VerifyTest;

TEST_F(VerifierMetrics, TheFileFollowsEverySaveOfTheState) {
    const std::uint64_t capacity = 10080ULL * 64 * 1024;
    make_device(capacity);
    const fs::path textfile = fs::path(prefix_dir) / "var/lib/prometheus/node-exporter";
    fs::create_directories(textfile);
    const fs::path file = textfile / verify_metrics_name(state_file_name(identity(capacity)));
    // A first run, then a second that resumes where it stood.
    for (double minutes : {1.5, 2.0}) {
        run(capacity, minutes);
        const VerifyProgress p = saved_state(capacity);
        EXPECT_NE(p.offset, 0u);
        EXPECT_EQ(slurp(file), verify_metrics(dev_path, identity(capacity), p)) << minutes;
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::others_read);
}

}  // namespace
}  // namespace verify_test
