#include <algorithm>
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
             updated},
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
             updated},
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
    EXPECT_EQ(m.exchanges.size(), 3u);  // the first had no live file to trade with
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
