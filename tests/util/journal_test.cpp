// Log lines in the journal: the fields of each entry, the disk and block they
// are about, the message ids and their catalog.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "disk/thing.h"
#include "sim/block_device.h"
#include "sim/sim_machine.h"
#include "util/log.h"
#include "util/machine.h"
#include "verify/verify.h"

namespace {

using Fields = sim::JournalEntry;

// Runs a test on a simulated machine that has a journald socket, with the log in syslog mode and
// about no disk. use_syslog and the disk belong to the logger, not to the machine, so a new
// SimMachine does not reset them; SetUp and TearDown both do, and a test may leave them changed.
// guard is declared after m, so it is destroyed first, while the machine it was given still
// exists.
struct JournalTest : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    void SetUp() override {
        use_syslog = 1;
        m.journal_socket = true;
        log_clear_disk();
    }
    void TearDown() override {
        use_syslog = 1;
        log_clear_disk();
    }

    // The fields every entry starts with.
    static Fields common(const std::string& message, const char* id, int priority, const std::string& module,
                         const std::string& label) {
        // Entries are compared as sequences, so the order built here is part of what the tests
        // check. Callers append the disk's fields after these, and the block, if there is one,
        // last.
        Fields f{{"MESSAGE", message}};
        if (id != nullptr)
            f.emplace_back("MESSAGE_ID", id);
        // LOG_DAEMON is 3 << 3 in syslog.h; the journal's field holds the facility without that
        // shift, so it reads 3.
        f.insert(f.end(), {{"PRIORITY", std::to_string(priority)},
                           {"SYSLOG_FACILITY", "3"},
                           {"SYSLOG_IDENTIFIER", "skavreld"},
                           {"SYSLOG_PID", "99"},
                           {"SKAVRELD_MODULE", module},
                           {"SKAVRELD_LABEL", label}});
        return f;
    }
};

TEST_F(JournalTest, ReadErrorLineHasEveryField) {
    log_set_disk("/dev/sdb", "S3Z9NB0K123", "Maker SSD 860");
    log_next_block(10000);
    logmsg("verify", 286, "do_verify", LOG_ERROR_LEVEL, "read error on %s at block %llu: %s", "/dev/sdb", 10000ULL,
           "Input/output error");
    // The block is the next line's only; the disk stays until cleared.
    logmsg("verify", 112, "do_verify", LOG_ERROR_LEVEL, "verify of %s met %llu unreadable blocks", "/dev/sdb", 8ULL);
    log_clear_disk();
    logmsg("main", 7, "main", LOG_INFO_LEVEL, "no disk");

    // An entry that the journal took is not sent to syslog as well, or the same line would be
    // logged twice.
    EXPECT_TRUE(m.syslog_lines.empty());
    ASSERT_EQ(m.journal.size(), 3u);
    // logmsg is given no id: it follows from the format string, so rewording a format also needs a
    // change in the table of ids.
    Fields want = common("verify:286(do_verify):read error on /dev/sdb at block 10000: Input/output error",
                         "09a6d192d2184545ac4a5e69fd519fbb", LOG_ERR, "verify", "do_verify");
    want.insert(want.end(), {{"SKAVRELD_DEVICE", "/dev/sdb"},
                             {"SKAVRELD_SERIAL", "S3Z9NB0K123"},
                             {"SKAVRELD_MODEL", "Maker SSD 860"},
                             {"SKAVRELD_BLOCK", "10000"}});
    EXPECT_EQ(m.journal[0], want);

    want = common("verify:112(do_verify):verify of /dev/sdb met 8 unreadable blocks",
                  "b09d64974fe248e185518054f059917d", LOG_ERR, "verify", "do_verify");
    want.insert(want.end(), {{"SKAVRELD_DEVICE", "/dev/sdb"},
                             {"SKAVRELD_SERIAL", "S3Z9NB0K123"},
                             {"SKAVRELD_MODEL", "Maker SSD 860"}});
    EXPECT_EQ(m.journal[1], want);
    // An information line has priority LOG_ERR too, the same as an error line; a fatal line
    // differs, with LOG_EMERG.
    EXPECT_EQ(m.journal[2], common("main:7(main):no disk", nullptr, LOG_ERR, "main", "main"));
}

TEST_F(JournalTest, DeviceTextsCannotAddFields) {
    // These serials hold what could end their field or pass for another one: newlines, equals
    // signs, names of real fields, control bytes and bytes above ASCII. The explicit length of 8
    // in the last case is the number of bytes it lists.
    const std::string cases[] = {
        "SN\nPRIORITY=7",
        "SN=SKAVRELD_BLOCK=1",
        "\nMESSAGE_ID=00000000000000000000000000000000\n",
        "SN\n_PID=1",
        std::string("SN\x01\x7f\xc3\xa9\r\n", 8),
    };
    for (const std::string& serial : cases) {
        SCOPED_TRACE(serial);
        m.journal.clear();
        log_set_disk("/dev/sdb", serial.c_str(), "Model\nSYSLOG_IDENTIFIER=other");
        logmsg("verify", 1, "do_verify", LOG_INFO_LEVEL, "starting verify of %s", "/dev/sdb");
        ASSERT_EQ(m.journal.size(), 1u);
        // The whole entry is compared, so a field too many fails as surely as a changed one. With
        // the first serial, PRIORITY must stay 3 and the text "PRIORITY=7" must remain inside
        // SKAVRELD_SERIAL, newline included.
        Fields want = common("verify:1(do_verify):starting verify of /dev/sdb", nullptr, LOG_ERR, "verify",
                             "do_verify");
        want.insert(want.end(), {{"SKAVRELD_DEVICE", "/dev/sdb"},
                                 {"SKAVRELD_SERIAL", serial},
                                 {"SKAVRELD_MODEL", "Model\nSYSLOG_IDENTIFIER=other"}});
        EXPECT_EQ(m.journal[0], want);
    }
}

// A missing serial or model is left out, not sent empty; a scope gives back
// the disk before it.
TEST_F(JournalTest, DiskScopeAndMissingTexts) {
    log_set_disk("/dev/sda", "A1", "Outer");
    {
        // Null and empty are both tried as a missing text. The device name has blanks and a comma
        // in it and must arrive whole as one field.
        LogDiskScope scope("/dev/twa0 -d 3ware,1", nullptr, "");
        logmsg("thing", 1, "Thing_print", LOG_INFO_LEVEL, "inner");
    }
    // The scope has ended and the disk is not set again, so the outer device, serial and model can
    // come only from what the scope restored.
    logmsg("verify", 2, "do_verify", LOG_INFO_LEVEL, "outer");
    ASSERT_EQ(m.journal.size(), 2u);
    Fields inner = common("thing:1(Thing_print):inner", nullptr, LOG_ERR, "thing", "Thing_print");
    inner.emplace_back("SKAVRELD_DEVICE", "/dev/twa0 -d 3ware,1");
    EXPECT_EQ(m.journal[0], inner);
    Fields outer = common("verify:2(do_verify):outer", nullptr, LOG_ERR, "verify", "do_verify");
    outer.insert(outer.end(), {{"SKAVRELD_DEVICE", "/dev/sda"}, {"SKAVRELD_SERIAL", "A1"}, {"SKAVRELD_MODEL", "Outer"}});
    EXPECT_EQ(m.journal[1], outer);
}

// Without journald's socket, or when it refuses the entry, the line is
// today's syslog record; list mode prints it and never reaches either.
TEST_F(JournalTest, NoJournalGivesTodaysSyslogRecord) {
    // socket says whether journald's socket exists, error is the errno its refusal gives (0 for
    // none), and use goes into use_syslog, where 0 is list mode.
    struct Case {
        const char* name;
        bool socket;
        int error;
        int use;
    } cases[] = {
        {"no socket", false, 0, 1},
        {"entry refused", true, ECONNREFUSED, 1},
        {"list mode", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One machine serves all the cases, so the lines of the case before are dropped first;
        // otherwise the counts below would add up.
        m.syslog_lines.clear();
        m.journal.clear();
        m.events.clear();
        m.journal_socket = c.socket;
        m.journal_errno = c.error;
        use_syslog = c.use;
        log_set_disk("/dev/sdb", "SN", "Model");
        // A syslog record has no fields, so the block shows up there only because the message text
        // names it.
        log_next_block(5);
        testing::internal::CaptureStdout();
        logmsg("verify", 9, "do_verify", LOG_ERROR_LEVEL, "read error on %s at block %llu: %s", "/dev/sdb", 5ULL,
               "No data available");
        // A fatal line ends the process; the simulated machine throws Ended instead, which lets
        // the test go on and look at what was written before the end. This format brings its own
        // newline, and the expected text still has just one.
        EXPECT_THROW(logmsg("main", 10, "main", LOG_FATAL_LEVEL, "fatal %d\n", 1), sim::Ended);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(m.journal.empty());
        const std::string first = "verify:9(do_verify):read error on /dev/sdb at block 5: No data available\n";
        const std::string second = "main:10(main):fatal 1\n";
        // List mode has a working journal in its case, so the empty journal above shows that
        // use_syslog is what decides, not the lack of a socket.
        if (c.use == 0) {
            EXPECT_EQ(out, first + second);
            EXPECT_TRUE(m.syslog_lines.empty());
        } else {
            EXPECT_EQ(out, "");
            ASSERT_EQ(m.syslog_lines.size(), 2u);
            EXPECT_EQ(m.syslog_lines[0].priority, LOG_ERR);
            EXPECT_EQ(m.syslog_lines[0].text, first);
            EXPECT_EQ(m.syslog_lines[1].priority, LOG_EMERG);
            EXPECT_EQ(m.syslog_lines[1].text, second);
        }
    }
}

// The text journald kept of a syslog record: no trailing white space. A
// fatal line is priority 0, as its syslog record.
TEST_F(JournalTest, MessageIsTheSyslogRecordAsJournaldKeepsIt) {
    // Here text is what the caller logs and message what MESSAGE must hold after the header.
    // Blanks, tabs, carriage returns and newlines are cut at the end only: "two\nlines" keeps its
    // inner newline, and an empty text leaves the bare header "m:1(l):".
    struct Case {
        const char* text;
        std::string message;
    } cases[] = {
        {"plain", "m:1(l):plain"},
        {"ends in newline\n", "m:1(l):ends in newline"},
        {"trailing blanks \t\r\n", "m:1(l):trailing blanks"},
        {"two\nlines", "m:1(l):two\nlines"},
        {"", "m:1(l):"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        m.journal.clear();
        // Passing the text through "%s" keeps it from being read as a format. It also makes "%s"
        // the format that is looked up, which is why no id is expected.
        logmsg("m", 1, "l", LOG_INFO_LEVEL, "%s", c.text);
        ASSERT_EQ(m.journal.size(), 1u);
        EXPECT_EQ(m.journal[0], common(c.message, nullptr, LOG_ERR, "m", "l"));
    }
    m.journal.clear();
    EXPECT_THROW(logmsg("m", 1, "l", LOG_FATAL_LEVEL, "gone"), sim::Ended);
    ASSERT_EQ(m.journal.size(), 1u);
    EXPECT_EQ(m.journal[0], common("m:1(l):gone", nullptr, LOG_EMERG, "m", "l"));
}

// Pins the id of each format that has one. Ten formats share eight ids, because a disk that has
// gone away and a smart config that cannot be written are each reported in two wordings. An id is
// also the key of a catalog entry, so changing one here means changing the catalog with it.
TEST_F(JournalTest, KeyEventsHaveTheirMessageIds) {
    // Looked up by the text of the format, wherever it is stored.
    const std::map<std::string, std::string> want = {
        {"read error on %s at block %llu: %s", "09a6d192d2184545ac4a5e69fd519fbb"},
        {"verify of %s met %llu unreadable blocks", "b09d64974fe248e185518054f059917d"},
        {"%s has gone away (%s), its verifier ends", "6b600e28c6c5492ab3f2b20fc94001d1"},
        {"%s has gone away, its verifier is stopped", "6b600e28c6c5492ab3f2b20fc94001d1"},
        {"completed verify of %s", "76b9a3583af54a20b772e1992f031768"},
        {"resuming verify of %s at byte %llu", "65d0d6b6454246a7a50ddffb957cca59"},
        {"can't mail %s warning about %s: %s", "693f1d0cfa304263a5639146f542b8a6"},
        {"mailed %s warning about %s after %llu failed attempts", "1e6b47c4e63b477faefb5d86a7ad0570"},
        {"Can't open %s to write smart config", "7a46b0d8e1454b549f7ec0ba922a8689"},
        {"Can't write smart config %s: %s", "7a46b0d8e1454b549f7ec0ba922a8689"},
    };
    for (const auto& [format, id] : want) {
        // The copy lies at another address than the format in the table, so a lookup that compared
        // pointers would fail here.
        const std::string copy = format;
        const char* found = log_message_id(copy.c_str());
        ASSERT_NE(found, nullptr) << format;
        EXPECT_EQ(found, id) << format;
    }
    EXPECT_STREQ(log_message_id(kMailFailedFormat), "693f1d0cfa304263a5639146f542b8a6");
    // The whole format must match. The second text is a known format without its final ": %s", and
    // a comparison by prefix would wrongly give it an id.
    for (const char* other : {"starting verify of %s at %s per minute", "read error on %s at block %llu", ""})
        EXPECT_EQ(log_message_id(other), nullptr) << other;
    // The loop above finds formats missing from the table; the equal sizes find one that was added
    // to the table but not to this test.
    EXPECT_EQ(log_message_ids().size(), want.size());
}

// The verifier's own lines, run against a disk with one unreadable block:
// the same text as its syslog records, and the disk on each.
TEST_F(JournalTest, VerifierLinesCarryTheirDiskAndBlock) {
    const Settings none_kept{"", "", "root", "testhost"};  // no saved progress, no metrics
    // Thing holds plain char pointers into these strings, so they must outlive both runs and must
    // not be changed between them.
    std::string dev_path = "/dev/sdq", model = "SKV TEST DISK", serial = "SN0001";
    Thing thing{};
    thing.block_dev = dev_path.data();
    thing.model = model.data();
    thing.serial = serial.data();
    thing.do_verify = 1;
    thing.capacity = 8192;  // read whole in one slice

    // Does one pass on a machine of its own and returns its syslog lines and journal entries. Both
    // runs use the same disk and differ in the socket alone, so their lines can be compared one by
    // one.
    auto run = [&](bool journal) {
        sim::SimMachine run_m;
        sim::Installed run_guard{run_m};
        run_m.journal_socket = journal;
        run_m.sleep_limit = 0;  // ends at the pause after the pass
        // The disk has 8192 / 512 = 16 blocks, and the bad one, block 9, starts at byte 4608, well
        // inside the single slice.
        auto dev = std::make_shared<sim::BlockDevice>(run_m, thing.capacity, 512);
        dev->bad_blocks = {9};
        run_m.add_node(dev_path, dev);
        // Ended is the normal way out here: the verifier does not return by itself after a pass,
        // and the sleep limit of 0 stops it at its first pause.
        EXPECT_THROW(do_verify(&thing, 0, none_kept), sim::Ended);
        // The disk that the verifier logged about outlives run_m, so it is cleared before the next
        // run starts.
        log_clear_disk();
        return std::make_pair(run_m.syslog_lines, run_m.journal);
    };
    const auto [records, none] = run(false);
    const auto [no_records, entries] = run(true);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(no_records.empty());

    ASSERT_EQ(records.size(), 4u);
    ASSERT_EQ(entries.size(), 4u);
    // The dot does not match a newline, so this also checks that a record is a single line with
    // exactly one newline, at its end.
    const std::regex header("^verify:([0-9]+)\\(do_verify\\):.*\n$");
    // In the order the lines are logged: the first has no id, then come the read error, the count
    // of unreadable blocks and the completed pass.
    const char* ids[] = {nullptr, "09a6d192d2184545ac4a5e69fd519fbb", "b09d64974fe248e185518054f059917d",
                         "76b9a3583af54a20b772e1992f031768"};
    for (std::size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(records[i].text);
        ASSERT_TRUE(std::regex_match(records[i].text, header));
        std::string message = records[i].text;
        // The syslog record ends in a newline and MESSAGE does not; with it removed, the two texts
        // must be equal, line number in the header included.
        message.pop_back();
        Fields want = common(message, ids[i], records[i].priority, "verify", "do_verify");
        want.insert(want.end(), {{"SKAVRELD_DEVICE", "/dev/sdq"},
                                 {"SKAVRELD_SERIAL", "SN0001"},
                                 {"SKAVRELD_MODEL", "SKV TEST DISK"}});
        // Only the read error is about a block. The summary after it must not inherit block 9.
        if (i == 1)
            want.emplace_back("SKAVRELD_BLOCK", "9");
        EXPECT_EQ(entries[i], want);
    }
    EXPECT_NE(records[1].text.find("read error on /dev/sdq at block 9: "), std::string::npos);
}

// The inventory line is about its disk; the line after it is not.
TEST_F(JournalTest, InventoryLineCarriesItsDisk) {
    std::string block = "/dev/sdc", smart = "/dev/sdc", model = "Model X", serial = "Z1";
    Thing t{};
    t.block_dev = block.data();
    t.smart_dev = smart.data();
    t.model = model.data();
    t.serial = serial.data();
    // No disk is set by the test, so the fields checked below must come from Thing_print itself,
    // which must also leave none behind for the next line.
    Thing_print(&t);
    logmsg("main", 1, "main", LOG_INFO_LEVEL, "after");
    ASSERT_EQ(m.journal.size(), 2u);
    Fields want{{"SKAVRELD_DEVICE", "/dev/sdc"}, {"SKAVRELD_SERIAL", "Z1"}, {"SKAVRELD_MODEL", "Model X"}};
    // The disk's fields are the last three of the entry. Comparing just these leaves out the
    // message, whose full text this test does not fix.
    EXPECT_EQ(Fields(m.journal[0].end() - 3, m.journal[0].end()), want);
    EXPECT_EQ(m.journal[0][0].first, "MESSAGE");
    EXPECT_NE(m.journal[0][0].second.find("model=Model X serial=Z1"), std::string::npos);
    EXPECT_EQ(m.journal[1], common("main:1(main):after", nullptr, LOG_ERR, "main", "main"));
}

// The real thing: libsystemd sends the entry to a real journald, which keeps
// the fields, and journalctl -x shows the catalog under the entry. All in a
// private mount namespace whose /run, /var/log, /var/lib/systemd and catalog
// directory are its own tmpfs.
TEST(RealJournal, KeepsTheFieldsAndShowsTheCatalog) {
    const char* journald = "/lib/systemd/systemd-journald";
    // Root is needed for the mount namespace and the tmpfs mounts; without it, or without the
    // programs, the test is skipped, not failed.
    if (::geteuid() != 0 || ::access(journald, X_OK) != 0 ||
        std::system("command -v journalctl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, systemd-journald and journalctl";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Text still buffered in stdio would be copied into the child by fork and could be printed
    // twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        // A new namespace starts with the propagation of the old one, where mounts are often
        // shared. Making the whole tree private first keeps the mounts below from appearing over
        // the host's own /run and /var/log.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(2);
        // The child leaves by _exit with a different code for each step, 2 to 5, which tells the
        // parent where it stopped. _exit also keeps the copied test process from running its exit
        // handlers.
        for (const char* dir : {"/run", "/var/log", "/var/lib/systemd", "/usr/lib/systemd/catalog"})
            if (::mount("tmpfs", dir, "tmpfs", 0, nullptr) != 0)
                ::_exit(3);
        // Installs the catalog, builds its database and starts journald in the background, keeping
        // its pid for the kill at the end. The socket appears some time after the start, so the
        // script looks for it up to 100 times, 0.1 seconds apart, about 10 seconds in all; logging
        // earlier would find no journal.
        const std::string start = std::string("mkdir -p /run/systemd/journal /var/lib/systemd/catalog && cp ") +
                                  SKAVRELD_SOURCE_DIR "/data/skavreld.catalog /usr/lib/systemd/catalog/ && "
                                  "journalctl --update-catalog && { " + journald +
                                  " >/dev/null 2>&1 & echo $! >/run/journald.pid; } && "
                                  "for i in $(seq 100); do [ -S /run/systemd/journal/socket ] && exit 0; "
                                  "sleep 0.1; done; exit 1";
        if (std::system(start.c_str()) != 0)
            ::_exit(4);
        {
            // The real machine takes the place of the current one in this child alone. The old one
            // is put back before real goes out of scope, so no pointer to a destroyed machine
            // stays installed.
            sk::RealMachine real;
            sk::Machine* old = sk::install_machine(&real);
            use_syslog = 1;
            log_set_disk("/dev/sdb", "SN\nPRIORITY=7", "Maker=Disk");
            log_next_block(10000);
            logmsg("verify", 286, "do_verify", LOG_ERROR_LEVEL, "read error on %s at block %llu: %s", "/dev/sdb",
                   10000ULL, "Input/output error");
            log_clear_disk();
            sk::install_machine(old);
        }
        // journald stores an entry some time after it was sent, so the script polls for it, about
        // 5 seconds at most. It then writes the entry to the pipe twice, first as JSON and then
        // with the catalog text, and stops journald. The files are under /run/log/journal because
        // the fresh /var/log has no journal directory, and journald by default then keeps its
        // journal in /run.
        const std::string show = std::string(
            "for i in $(seq 50); do journalctl -q -D /run/log/journal SKAVRELD_BLOCK=10000 | grep -q . && break; "
            "sleep 0.1; done; "
            "journalctl -D /run/log/journal -o json --output-fields=MESSAGE,MESSAGE_ID,PRIORITY,SYSLOG_FACILITY,"
            "SYSLOG_IDENTIFIER,SKAVRELD_MODULE,SKAVRELD_LABEL,SKAVRELD_DEVICE,SKAVRELD_SERIAL,SKAVRELD_MODEL,"
            "SKAVRELD_BLOCK SKAVRELD_BLOCK=10000 >&") + std::to_string(out[1]) +
            "; journalctl -D /run/log/journal -x -q --no-pager SKAVRELD_BLOCK=10000 >&" +
            std::to_string(out[1]) + "; kill $(cat /run/journald.pid)";
        ::_exit(std::system(show.c_str()) == 0 ? 0 : 5);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // The pipe is emptied before waitpid: a child blocked on a full pipe would never exit. The
    // loop ends when no process holds the write end any more, which is why the parent has closed
    // its own copy.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;

    // One entry, its fields as sent; the serial's newline did not start a field.
    const std::string fields[] = {
        R"("MESSAGE":"verify:286(do_verify):read error on /dev/sdb at block 10000: Input/output error")",
        R"("MESSAGE_ID":"09a6d192d2184545ac4a5e69fd519fbb")",
        R"("PRIORITY":"3")",
        R"("SYSLOG_FACILITY":"3")",
        R"("SYSLOG_IDENTIFIER":"skavreld")",
        R"("SKAVRELD_MODULE":"verify")",
        R"("SKAVRELD_LABEL":"do_verify")",
        R"("SKAVRELD_DEVICE":"/dev/sdb")",
        R"("SKAVRELD_SERIAL":"SN\nPRIORITY=7")",
        R"("SKAVRELD_MODEL":"Maker=Disk")",
        R"("SKAVRELD_BLOCK":"10000")",
    };
    // journalctl prints an entry as one line of JSON, so the first line is the entry and the rest
    // is the output with the catalog. A newline inside a value is written as a backslash and an n,
    // which the raw strings above match literally.
    const std::size_t json_end = text.find('\n');
    ASSERT_NE(json_end, std::string::npos) << text;
    const std::string json = text.substr(0, json_end);
    for (const std::string& f : fields)
        EXPECT_NE(json.find(f), std::string::npos) << f << " in " << json;
    // The catalog under the entry, with the entry's fields filled in.
    EXPECT_NE(text.find("Subject: A block of /dev/sdb cannot be read"), std::string::npos) << text;
    EXPECT_NE(text.find("could not read logical block 10000"), std::string::npos) << text;
}

// ---- the catalog

struct CatalogEntry {
    std::string subject;
    // Keyed by the name before the colon. A header given twice keeps its last value.
    std::map<std::string, std::string> headers;
    std::string text;
};

// data/skavreld.catalog read strictly: "-- <id>", "Key: value" headers, an
// empty line, then the text up to the next entry.
std::map<std::string, CatalogEntry> read_catalog(const std::string& path, std::string& error) {
    // Problems are gathered in error and parsing goes on, so one run reports all of them. For
    // example, an id line, "Subject: x", an empty line, "a", an empty line and "b" give one header
    // and the text "a\n\nb\n".
    std::ifstream in(path);
    std::map<std::string, CatalogEntry> out;
    if (!in) {
        error = "cannot open " + path;
        return out;
    }
    const std::regex id_line("^-- ([0-9a-f]{32})$"), header_line("^([A-Za-z-]+): (.+)$");
    std::string line, id;
    bool in_headers = false;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        std::smatch match;
        // This is tested first, whatever part the parser is in, so an id line always starts a new
        // entry, even straight after a header.
        if (std::regex_match(line, match, id_line)) {
            id = match[1];
            if (out.count(id) != 0)
                error += "line " + std::to_string(number) + ": id again\n";
            // Creates the entry at once, so an id with nothing under it is still in the result and
            // fails the checks made on its headers.
            out[id];
            in_headers = true;
        } else if (id.empty()) {
            // Before the first id, only comments and empty lines are accepted; later a line with #
            // counts as a header or as text.
            if (!line.empty() && line[0] != '#')
                error += "line " + std::to_string(number) + ": text before the first entry\n";
        } else if (in_headers && line.empty()) {
            // The first empty line closes the headers and is dropped. Later ones reach the last
            // branch and are kept as paragraph breaks in the text.
            in_headers = false;
        } else if (in_headers) {
            if (!std::regex_match(line, match, header_line))
                error += "line " + std::to_string(number) + ": not a header: " + line + "\n";
            else
                out[id].headers[match[1]] = match[2];
        } else {
            out[id].text += line + "\n";
        }
    }
    return out;
}

TEST(Catalog, HasOneEntryPerMessageIdWithFieldsThatExist) {
    std::string error;
    const auto catalog = read_catalog(SKAVRELD_SOURCE_DIR "/data/skavreld.catalog", error);
    EXPECT_EQ(error, "");

    std::set<std::string> ids;
    // Several formats may share an id, so ids go into a set; the catalog must have one entry for
    // such a group, not one per format.
    for (const LogMessageId& m : log_message_ids()) {
        EXPECT_TRUE(std::regex_match(m.id, std::regex("[0-9a-f]{32}"))) << m.id;
        ids.insert(m.id);
    }
    std::set<std::string> listed;
    const std::set<std::string> fields = {"SKAVRELD_DEVICE", "SKAVRELD_SERIAL", "SKAVRELD_MODEL", "SKAVRELD_BLOCK"};
    for (const auto& [id, entry] : catalog) {
        SCOPED_TRACE(id);
        listed.insert(id);
        // Three headers in all, together with the three names checked next, rule out any other
        // header.
        EXPECT_EQ(entry.headers.size(), 3u);
        EXPECT_TRUE(entry.headers.count("Subject"));
        EXPECT_EQ(entry.headers.count("Defined-By") ? entry.headers.at("Defined-By") : "", "skavreld");
        EXPECT_EQ(entry.headers.count("Documentation") ? entry.headers.at("Documentation") : "", "man:skavreld(8)");
        EXPECT_GT(entry.text.size(), 100u) << "what happened and what to do";
        // journalctl -x fills in only the entry's own fields.
        const std::string all = entry.headers.count("Subject") ? entry.headers.at("Subject") + entry.text : entry.text;
        const std::regex field("@([A-Z0-9_]+)@");
        // The default-constructed iterator named end marks the end of the matches. Group 1 is the
        // name without its @ signs, so "@SKAVRELD_BLOCK@" is looked up as SKAVRELD_BLOCK.
        for (std::sregex_iterator f(all.begin(), all.end(), field), end; f != end; ++f)
            EXPECT_TRUE(fields.count((*f)[1])) << (*f)[1];
    }
    // Equal sets check both directions: no id without an explanation, and no entry for an id that
    // is not logged.
    EXPECT_EQ(listed, ids);
}

// journalctl builds its catalog database from the file, in a root of its own.
TEST(Catalog, JournalctlReadsEveryEntry) {
    if (std::system("command -v journalctl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no journalctl";
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/journal_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    const std::filesystem::path dir = root / "usr/lib/systemd/catalog";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(SKAVRELD_SOURCE_DIR "/data/skavreld.catalog", dir / "skavreld.catalog");

    const std::string r = root.string();
    // The list is made only if the update succeeded. Standard error is captured too, so a warning
    // about the catalog lands in out and breaks the comparison.
    const std::string cmd = "journalctl --root=" + r + " --update-catalog 2>&1 && journalctl --root=" + r +
                            " --list-catalog 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 512> buf;
        while (std::fgets(buf.data(), buf.size(), p))
            out += buf.data();
        EXPECT_EQ(pclose(p), 0) << out;
    }
    // Removed before the last comparison, so a mismatch leaves no directory behind.
    std::filesystem::remove_all(root);

    std::string error;
    const auto catalog = read_catalog(SKAVRELD_SOURCE_DIR "/data/skavreld.catalog", error);
    std::string want;
    // The map is ordered by id, and ids of equal length in lower-case hex sort as text just as
    // they do by value.
    for (const auto& [id, entry] : catalog)  // journalctl lists them by id too
        want += id + " skavreld: " + entry.headers.at("Subject") + "\n";
    EXPECT_EQ(out, want);
}

}  // namespace
