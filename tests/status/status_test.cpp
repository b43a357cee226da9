// skavreld-status on fixture state directories.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <algorithm>
#include <unistd.h>
#include <sys/wait.h>

#include "sim/sim_machine.h"
#include "status/status.h"
#include "state/verify_state.h"

namespace {

namespace fs = std::filesystem;

// 2026-12-15 12:00:00 UTC.
constexpr std::uint64_t kNow = 1797336000;
constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;
// The capacities are counted in binary units and so is the report: 10 * kGiB prints as "10.0 Gb",
// and 4000 * kGiB as "3.9 Tb", since 4000 / 1024 is 3.906.
constexpr std::uint64_t kGiB = 1ULL << 30;

const DiskIdentity kDiskA{"QEMU HARDDISK", "QM00001", 10 * kGiB, ""};
// The control byte at the end of the model is deliberate: the text report must print it as "?", so
// that the heading reads "ST4000 ?".
const DiskIdentity kDiskB{"ST4000 \x01", "Z1", 4000 * kGiB, ""};

// Each test gets a new fixture with its own directory tree, its own simulated machine and the time
// zone set to UTC. A test writes the inventory and state files it needs, says which pids live in
// m, then calls run() or json() and compares the whole output or a part of it.
struct Status : testing::Test {
    sim::SimMachine m;
    // Declared after m because it is built from m: members are destroyed in reverse order, so the
    // guard goes while the machine it refers to still exists.
    sim::Installed guard{m};
    // dir is the root handed to the command; state is the directory below it where the command
    // looks for its files. Messages quote the full path, so the expected texts are put together
    // from state.
    fs::path dir;
    fs::path state;
    std::string old_tz;
    // Tells a TZ that was not set from one set to an empty string; TearDown() has to unset the
    // first and restore the second.
    bool had_tz = false;

    void SetUp() override {
        // mkdtemp() writes the generated name over the X's, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/status_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        state = dir / "var/lib/skavreld";
        if (const char* tz = std::getenv("TZ")) {
            had_tz = true;
            // Copied into a string before setenv() below, which may overwrite or invalidate the
            // memory that getenv() returned.
            old_tz = tz;
        }
        // The expected texts hold times of day written out in UTC, so the result must not depend
        // on the zone of the machine that runs the tests. tzset() makes the C library take up the
        // new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after either branch: without it the C library could go on using the UTC rules in
        // the tests that run later in this process.
        tzset();
        fs::remove_all(dir);
    }

    // Writes a file into the state directory, replacing the text of an earlier one with the same
    // name. The directory is made here and not in SetUp(), so that a test that puts nothing sees
    // it missing. The stream is a temporary, closed at the end of the statement, so the text is in
    // the file before the command reads it.
    void put(const std::string& name, const std::string& text) {
        fs::create_directories(state);
        std::ofstream(state / name, std::ios::binary) << text;
    }
    // Dated a day before kNow, so that the time of the inventory can't be mistaken for the time of
    // the report: 2026-12-14 12:00:00 in the text, 1797249600 in the JSON.
    void inventory(const std::vector<InventoryDisk>& disks) { put(kInventoryName, format_inventory(kNow - kDay, disks)); }

    struct Out {
        int status;
        std::string out, err;
    };
    // Runs the text report with the clock fixed at kNow, which makes ages and stalls exact. An
    // empty only shows every disk; otherwise it names the one disk wanted.
    Out run(std::string_view only = {}) {
        Out o;
        o.status = status_report(dir.string(), kNow, o.out, o.err, only);
        return o;
    }
    // The counterpart of run() for the JSON. The host name has a quote in it so that each full
    // comparison also checks the escaping.
    Out json(std::string_view only = {}) {
        Out o;
        o.status = status_json(dir.string(), kNow, "h\"1", o.out, o.err, only);
        return o;
    }
};

// An inventory entry for a disk that is watched by smartd and verified, the two 1s in that order.
// The last field is the link to the state: it must be the name under which the test puts the
// disk's state file, hence state_file_name() in both places.
InventoryDisk disk(const DiskIdentity& id, const std::string& device) {
    return {device, device, id.model, id.serial, "FW1", id.capacity, 1, 1, state_file_name(id)};
}

// A missing state directory is a normal answer and not a failure: exit 0, nothing on err, and a
// line that names the place that was looked at.
TEST_F(Status, NothingYet) {
    Out o = run();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "no disk has been verified yet (nothing in " + state.string() + ")\n");
    EXPECT_EQ(o.err, "");
    // The directory there, but empty, is the same.
    fs::create_directories(state);
    EXPECT_EQ(run().out, "no disk has been verified yet (nothing in " + state.string() + ")\n");
}

TEST_F(Status, EveryDiskOfTheInventoryWithItsPass) {
    // With an empty first field the disk is shown by the second, the name used for SMART. The 0
    // after the 1 makes it a disk that is not verified, so no state is looked for.
    InventoryDisk unverified{"", "/dev/twa0 -d 3ware,0", "UNIT ZERO", "TWA0", "FW", 500 * kGiB, 1, 0, ""};
    // Verified, but with no serial number and so no state file name; the report must tell this
    // from a disk whose file is merely not there yet.
    InventoryDisk no_serial{"/dev/sdd", "/dev/sdd", "NOSERIAL", "", "FW", kGiB, 0, 1, ""};
    // The inventory names a state file that this test doesn't put, which is how a verifier that
    // has not saved anything looks.
    InventoryDisk fresh{"/dev/sdc", "/dev/sdc", "FRESH", "F1", "FW", kGiB, 1, 1, "disk-00000000000000ff"};
    inventory({disk(kDiskA, "/dev/sda"), disk(kDiskB, "/dev/sdb"), fresh, no_serial, unverified});

    // sda: mid-pass, its verifier alive: 30% in 56 hours less a minute.
    VerifyProgress a;
    // The expected end is reckoned up to the last save, not up to kNow: 56 h less 60 s is 201540 s
    // for 30 %, so the whole pass takes 671800 s, and that added to the start gives 2026-12-20
    // 22:36:40.
    a.offset = 3 * kGiB, a.pass_started = kNow - 2 * kDay - 8 * kHour, a.updated = kNow - 60;
    a.first_started = kNow - 30 * kDay, a.pid = 4242, a.device = "/dev/sda";
    put(state_file_name(kDiskA), format_state(kDiskA, a));
    // The processes that exist on the simulated machine. 4242 is in the list, so sda's verifier
    // runs; 5151, named in sdb's state, is not, so that one has ended.
    m.live_pids = {4242};
    // sdb: completed with errors, 10% into the next pass in 12 hours; its verifier has ended.
    VerifyProgress b;
    // 400 of 4000 GiB in the 12 hours from start to last save is 10 %, which makes 120 hours for
    // the pass and an end on 2026-12-19 at 22:00. A tenth of a week is 16.8 hours, so this disk is
    // ahead and gets no "behind schedule" line.
    b.offset = 400 * kGiB, b.bad_blocks = 2, b.skipped_blocks = 8, b.pass_started = kNow - 14 * kHour;
    b.updated = kNow - 2 * kHour, b.last_completed = kNow - 14 * kHour - 120, b.last_bad_blocks = 17;
    b.passes = 3, b.pid = 5151, b.device = "/dev/sdb";
    put(state_file_name(kDiskB), format_state(kDiskB, b));

    // Compared in full, because the order counts too: the disks come as the inventory lists them,
    // with a blank line between two. A missing state or a disk without a serial number is no
    // error, so the exit stays 0.
    Out o = run();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "disks found by skavreld at 2026-12-14 12:00:00 UTC:\n"
              "\n"
              "/dev/sda: QEMU HARDDISK, serial QM00001, 10.0 Gb\n"
              "  verifier: running (pid 4242), last update 2026-12-15 11:59:00 UTC\n"
              "  this pass: 30.0%, started 2026-12-13 04:00:00 UTC, expected end 2026-12-20 22:36:40 UTC\n"
              // 30 % is due 3025 minutes in; saved 55 h 59 min in.
              "  behind schedule: by 334 min at the last save\n"
              "  unreadable blocks: 0 this pass\n"
              "  last completed pass: none yet\n"
              "\n"
              "/dev/sdb: ST4000 ?, serial Z1, 3.9 Tb\n"
              "  verifier: not running (pid 5151 has ended), last update 2026-12-15 10:00:00 UTC\n"
              "  this pass: 10.0%, started 2026-12-14 22:00:00 UTC, expected end 2026-12-19 22:00:00 UTC\n"
              "  unreadable blocks: 2 this pass (8 more passed over unread)\n"
              "  last completed pass: 2026-12-14 21:58:00 UTC, 17 unreadable blocks (3 passes completed)\n"
              "\n"
              "/dev/sdc: FRESH, serial F1, 1.0 Gb\n"
              "  no state saved yet: its verifier has not finished a slice\n"
              "\n"
              "/dev/sdd: NOSERIAL, serial , 1.0 Gb\n"
              "  verified, but keeps no state: no serial number to tell the disk by\n"
              "\n"
              "/dev/twa0 -d 3ware,0: UNIT ZERO, serial TWA0, 500.0 Gb\n"
              "  not verified\n");
}

TEST_F(Status, AVerifierAliveButSilentIsStalled) {
    VerifyProgress p;
    // The limit itself still counts as fresh: a state exactly kStatusFreshSeconds old is Running,
    // and the decrement below makes it one second too old. A process that is gone is Ended however
    // fresh its file.
    p.pid = 7, p.updated = kNow - kStatusFreshSeconds;
    EXPECT_EQ(verifier_run(p, kNow, true), VerifierRun::Running);
    EXPECT_EQ(verifier_run(p, kNow, false), VerifierRun::Ended);
    p.updated--;
    EXPECT_EQ(verifier_run(p, kNow, true), VerifierRun::Stalled);
    // This wins over the age and over the alive flag: p.updated is still past the limit here, and
    // the answer is Unknown and not Stalled.
    p.pid = 0;  // an older version's file names no writer
    EXPECT_EQ(verifier_run(p, kNow, true), VerifierRun::Unknown);

    // A fresh pass: nothing read yet, no end to foresee.
    VerifyProgress fresh;
    // Start and last update are the same and the offset is 0, so there is no speed to reckon an
    // end from; the text must say so and not divide by zero.
    fresh.pid = 7, fresh.pass_started = kNow, fresh.updated = kNow;
    // pass_text() prints the run state it is given and doesn't work it out again: Stalled is shown
    // here although the update is as recent as can be.
    EXPECT_EQ(pass_text(kDiskA, fresh, VerifierRun::Stalled),
              "  verifier: stalled: pid 7 is alive but wrote nothing since 2026-12-15 12:00:00 UTC\n"
              "  this pass: 0.0%, started 2026-12-15 12:00:00 UTC, expected end not known yet\n"
              "  unreadable blocks: 0 this pass\n"
              "  last completed pass: none yet\n");

    // In the pause after a completed pass.
    VerifyProgress between;
    // A completed pass with pass_started and offset at 0 is the state between two passes. The
    // single block and the single pass also check the singular forms, "1 unreadable block" and "1
    // pass completed".
    between.pid = 7, between.updated = kNow, between.last_completed = kNow, between.last_bad_blocks = 1;
    between.passes = 1;
    EXPECT_EQ(pass_text(kDiskA, between, VerifierRun::Running),
              "  verifier: running (pid 7), last update 2026-12-15 12:00:00 UTC\n"
              "  this pass: not started yet\n"
              "  unreadable blocks: 0 this pass\n"
              "  last completed pass: 2026-12-15 12:00:00 UTC, 1 unreadable block (1 pass completed)\n");

    // A pass that read ahead of its week rests until the week is over.
    between.last_pass_started = kNow - 86400;
    // Started on 2026-12-14 at 12:00, plus seven days, plus the pause of 120 s: due 2026-12-21
    // 12:02:00. Above, with last_pass_started at 0, no due time was given.
    EXPECT_EQ(pass_text(kDiskA, between, VerifierRun::Running),
              "  verifier: running (pid 7), last update 2026-12-15 12:00:00 UTC\n"
              "  this pass: not started yet, due 2026-12-21 12:02:00 UTC\n"
              "  unreadable blocks: 0 this pass\n"
              "  last completed pass: 2026-12-15 12:00:00 UTC, 1 unreadable block (1 pass completed)\n");
}

// What the verifier does and until when, in the text and in the JSON. A
// verifier that waits (its turn, an idle disk, the rest after a pass that
// read ahead, a mail) writes once a minute meanwhile and is running, not
// stalled; one alive and silent is stalled whatever it was doing.
TEST_F(Status, WhatTheVerifierDoesAndUntilWhen) {
    VerifyProgress p;
    p.pid = 7, p.updated = kNow - 50, p.offset = kGiB, p.pass_started = kNow - kDay;
    const std::string verifier = "  verifier: running (pid 7), last update 2026-12-15 11:59:10 UTC\n";
    // The time is written out, so it ties the test to a limit of 600 s: kNow less 601 s is
    // 11:49:59. If kStatusFreshSeconds changes, this text must change with it.
    const std::string stalled = "  verifier: stalled: pid 7 is alive but wrote nothing since 2026-12-15 11:49:59 UTC\n";
    // One activity, the time stored with it and the words expected for both. Reading has no end,
    // so its 0 must not turn up as a date.
    struct Case {
        VerifyActivity activity;
        std::uint64_t until;
        const char* line;
    } cases[] = {
        {VerifyActivity::Reading, 0, "reading"},
        {VerifyActivity::WaitingIdle, kNow + 2 * kDay,
         "waiting for an idle disk (ahead of its week; its place comes at 2026-12-17 12:00:00 UTC)"},
        {VerifyActivity::Turn, kNow + 2550,
         "waiting its turn among the verifiers started with it until 2026-12-15 12:42:30 UTC"},
        {VerifyActivity::Mailing, kNow + 300,
         "its disk gone, retrying a pending warning (next attempt 2026-12-15 12:05:00 UTC)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        p.activity = c.activity, p.activity_until = c.until;
        const std::string text = pass_text(kDiskA, p, verifier_run(p, kNow, true));
        // Cut off before "  this pass": just the lines on the verifier matter here, and the
        // figures of the pass would be the same for each case.
        EXPECT_EQ(text.substr(0, text.find("  this pass")), verifier + "  now: " + c.line + "\n");
        // Silent past the limit, it is stalled; what it said it did is its last word.
        VerifyProgress silent = p;
        // One second past the limit, with the pid still alive; the text changes from "now:" to "at
        // its last update:", since nobody knows what a silent verifier is doing.
        silent.updated = kNow - kStatusFreshSeconds - 1;
        const std::string was = pass_text(kDiskA, silent, verifier_run(silent, kNow, true));
        EXPECT_EQ(was.substr(0, was.find("  this pass")), stalled + "  at its last update: " + c.line + "\n");
    }

    // At rest after a pass that read ahead: due a week and the pause after
    // the last start; 0 behind, as the metrics say; the deadline the next pass's.
    VerifyProgress rest;
    // The last pass started six days ago and ended five days ago, so it took one day of its week.
    // The next is due seven days and 120 s after that start, which is one day and 120 s from kNow.
    rest.pid = 7, rest.updated = kNow - 50, rest.last_completed = kNow - 5 * kDay, rest.passes = 1;
    rest.last_pass_started = kNow - 6 * kDay;
    // next_pass_due() works from the fields set above, so this has to come after them.
    rest.activity = VerifyActivity::Resting, rest.activity_until = next_pass_due(rest);
    EXPECT_EQ(pass_text(kDiskA, rest, VerifierRun::Running),
              verifier +
                  "  now: resting until the next pass, due 2026-12-16 12:02:00 UTC\n"
                  "  this pass: not started yet, due 2026-12-16 12:02:00 UTC\n"
                  "  unreadable blocks: 0 this pass\n"
                  "  last completed pass: 2026-12-10 12:00:00 UTC, 0 unreadable blocks (1 pass completed)\n");
    // The JSON is made from files, unlike pass_text(), so the same progress now goes through
    // format_state() and needs an inventory entry and a live pid to come out as running.
    inventory({disk(kDiskA, "/dev/sda")});
    put(state_file_name(kDiskA), format_state(kDiskA, rest));
    m.live_pids = {7};
    const Out o = json();
    EXPECT_EQ(o.status, 0) << o.err;
    // Worked out by hand and not with next_pass_due(), so that a mistake in that function would
    // show here.
    const std::string due = std::to_string(kNow + kDay + 120);
    // Each line is searched for by itself, with its indent, comma and line end, which also fixes
    // which keys come last in their object. The deadline is a week after the due time, as the next
    // pass has not started.
    for (const std::string& want : std::vector<std::string>{
             "        \"state\": \"running\",\n", "        \"activity\": \"resting\",\n",
          "        \"activity_until\": " + due + "\n", "        \"behind_seconds\": 0,\n",
          "        \"next_pass_due\": " + due + ",\n",
          "        \"deadline\": " + std::to_string(kNow + kDay + 120 + 7 * kDay) + "\n"})
        EXPECT_NE(o.out.find(want), std::string::npos) << want << o.out;
}

// After a reboot the state's pid often belongs to another process: alive,
// but started at another time than the verifier that wrote the file.
TEST_F(Status, APidAliveWithAnotherStartTimeIsNotTheVerifier) {
    // The pid is alive in each case; only the start times differ. Equal times mean the same
    // process, different ones mean the pid was used again, and a saved 0 leaves nothing to
    // compare, so the pid alone decides.
    struct Case {
        const char* name;
        std::uint64_t saved_start;  // in the state; 0: an older file that knew none
        std::uint64_t pid_start;    // of the process that has the pid now
        std::string want;
    } cases[] = {
        {"the verifier", 5000, 5000, "  verifier: running (pid 4242), last update 2026-12-15 11:59:30 UTC\n"},
        {"a stranger", 5000, 123456,
         "  verifier: not running (pid 4242 is another process now), last update 2026-12-15 11:59:30 UTC\n"},
        {"an older file: the pid alone", 0, 123456,
         "  verifier: running (pid 4242), last update 2026-12-15 11:59:30 UTC\n"},
    };
    m.live_pids = {4242};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyProgress p;
        p.offset = 5 * kGiB, p.pid = 4242, p.started = c.saved_start, p.updated = kNow - 30, p.device = "/dev/sdq";
        // Replaces the file of the case before. There is no inventory in this test, so the report
        // comes from this state file alone.
        put(state_file_name(kDiskA), format_state(kDiskA, p));
        m.start_ticks[4242] = c.pid_start;
        const std::string out = run().out;
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
    }
}

// A warning the mail system has not accepted yet: one line, after the others.
TEST_F(Status, APendingWarningIsOneLine) {
    VerifyProgress p;
    p.pid = 7, p.updated = kNow, p.pass_started = kNow, p.bad_blocks = 3;
    // The two flags become two kinds in one line, separated by a comma; the next attempt is 300 s
    // after kNow, 12:05:00.
    p.pending = kPendingUnreadable | kPendingGone, p.mail_tries = 2, p.next_mail = kNow + 300;
    const std::string text = pass_text(kDiskA, p, VerifierRun::Running);
    // Taken from the "last completed pass" line to the end of the text, so the comparison also
    // proves that the warning is the last line and that nothing follows it.
    EXPECT_EQ(text.substr(text.find("  last completed pass: ")),
              "  last completed pass: none yet\n"
              "  warning not mailed yet: unreadable blocks, gone away; 2 failed attempts, next 2026-12-15 12:05:00 UTC\n");
    // Taken on and not tried yet (a verifier killed before its transport ran).
    p.pending = kPendingPassCompleted | kPendingUnreadableLost, p.mail_tries = 0, p.next_mail = 0;
    // Two flags are set but one kind is listed: kPendingUnreadableLost adds no words of its own.
    // With next_mail at 0 and the verifier ended there is no time to give, so the text says "when
    // the verifier runs".
    const std::string waiting = pass_text(kDiskA, p, VerifierRun::Ended);
    EXPECT_EQ(waiting.substr(waiting.find("  warning")),
              "  warning not mailed yet: pass completed; 0 failed attempts, next when the verifier runs\n");
}

TEST_F(Status, WithoutAnInventoryTheStateFilesAlone) {
    VerifyProgress p;
    // An offset without pass_started: the share read can still be shown, 5 of 10 GiB, but neither
    // a start nor an expected end. The device in the heading comes from the state itself, as there
    // is no inventory to name it.
    p.offset = 5 * kGiB, p.pid = 99, p.updated = kNow - 30, p.device = "/dev/sdq";
    put(state_file_name(kDiskA), format_state(kDiskA, p));
    // A file in the directory whose name is not that of a state file must be passed over, without
    // an entry and without an error.
    put("unrelated", "x");
    Out o = run();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "no inventory in " + state.string() +
                  "; the verifiers' state files:\n"
                  "\n"
                  "/dev/sdq: QEMU HARDDISK, serial QM00001, 10.0 Gb\n"
                  "  verifier: not running (pid 99 has ended), last update 2026-12-15 11:59:30 UTC\n"
                  "  this pass: 50.0%\n"
                  "  unreadable blocks: 0 this pass\n"
                  "  last completed pass: none yet\n");
}

TEST_F(Status, WhatCannotBeReadFailsClearly) {
    // A damaged state file: the other disks are still shown, the exit says it.
    inventory({disk(kDiskA, "/dev/sda"), disk(kDiskB, "/dev/sdb")});
    // This is not a complete state, so reading it must fail for this disk alone; sdb's file below
    // is whole.
    put(state_file_name(kDiskA), "skavreld verify state 2\nmodel zz\n");
    VerifyProgress b;
    b.offset = kGiB, b.pid = 1, b.updated = kNow;
    put(state_file_name(kDiskB), format_state(kDiskB, b));
    Out o = run();
    EXPECT_EQ(o.status, 1);
    const std::string path = (state / state_file_name(kDiskA)).string();
    // The error is given twice, in the disk's own place in the report and on err with the
    // program's name, so that neither a reader of the report nor a script misses it.
    EXPECT_NE(o.out.find("  can't read its state " + path + ": not a verify state file\n"), std::string::npos);
    EXPECT_NE(o.out.find("/dev/sdb: "), std::string::npos);
    EXPECT_EQ(o.err, "skavreld-status: can't read " + path + ": not a verify state file\n");

    // An inventory that is not one.
    put(kInventoryName, "skavreld inventory 1\nwritten x\n");
    o = run();
    EXPECT_EQ(o.status, 1);
    // sdb's state file is still there and readable, but a broken inventory is not treated as a
    // missing one: the command stops and shows no disk, where without an inventory it would list
    // the state files.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "skavreld-status: " + (state / kInventoryName).string() +
                         " is not an inventory written by skavreld\n");

    // A directory where the inventory should be.
    fs::remove(state / kInventoryName);
    // A directory by that name can be opened for reading but not read as a file, so the system's
    // own message has to reach the user.
    fs::create_directories(state / kInventoryName);
    o = run();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "skavreld-status: can't read " + (state / kInventoryName).string() + ": Is a directory\n");
}

// What others could plant where the files are: a FIFO neither blocks the
// command nor is read, a symbolic link is not followed, and a file longer
// than its limit is read no further than one byte past it.
TEST_F(Status, PlantedFilesAreNeitherWaitedOnNorFollowedNorReadPastTheirLimit) {
    fs::create_directories(state);
    ASSERT_EQ(::mkfifo((state / kInventoryName).c_str(), 0666), 0);
    // In a child, so that a command that waits fails the test and does not hang it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If the command waits on the FIFO, the alarm's signal ends the child after ten seconds. The
    // child leaves with _exit(), so it never gets to TearDown(), which would remove the directory
    // that the parent still uses.
    if (child == 0) {
        ::alarm(10);
        Out o = run();
        // A failed EXPECT in the child would be noted in the child's memory only, so the result
        // goes back as the exit code: 0 when status and message are right, 3 when not.
        const bool right = o.status == 1 && o.err == "skavreld-status: can't read " +
                                                       (state / kInventoryName).string() + ": not a regular file\n";
        ::_exit(right ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by the alarm's signal has not exited in this sense, which tells waiting from a
    // wrong answer; the exit code below has a meaning only if this holds.
    EXPECT_TRUE(WIFEXITED(status)) << "the command waited on a FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    fs::remove(state / kInventoryName);
    // A valid inventory, so that following the link would give a normal report with exit 0; only a
    // refusal of the link itself can give the error expected below.
    put("elsewhere", format_inventory(kNow - kDay, {disk(kDiskA, "/dev/sda")}));
    fs::create_symlink(state / "elsewhere", state / kInventoryName);
    Out o = run();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "skavreld-status: can't read " + (state / kInventoryName).string() +
                         ": Too many levels of symbolic links\n");

    // No inventory: the state files alone, the only files read.
    fs::remove(state / kInventoryName);
    fs::remove(state / "elsewhere");
    // Three times the limit, so that reading the whole file would be plain to see in the recorded
    // reads.
    put(state_file_name(kDiskA), std::string(3 * kStateMax, 'x'));
    // The runs above may have recorded reads as well; from here on the list holds those of the
    // next run only.
    m.reads.clear();
    o = run();
    EXPECT_EQ(o.status, 1);
    const std::string path = (state / state_file_name(kDiskA)).string();
    EXPECT_EQ(o.err, "skavreld-status: can't read " + path + ": File too large\n");
    // Without this the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(m.reads.empty());
    // Each entry is where a read began and how many bytes it covered, so their sum is where it
    // ended. The one byte past kStateMax is what tells a file that is too long from one that just
    // fits.
    for (const auto& [offset, count] : m.reads)
        EXPECT_LE(static_cast<std::size_t>(offset) + count, kStateMax + 1) << offset << " " << count;
}

// One disk for each value of "state": saved, not_saved_yet, keeps_no_state, not_verified and
// unreadable. The whole document is compared, so a key added, dropped or moved in the JSON has to
// be changed here too.
TEST_F(Status, JsonEveryKindOfDisk) {
    InventoryDisk unverified{"", "/dev/twa0 -d 3ware,0", "UNIT ZERO", "TWA0", "FW", 500 * kGiB, 1, 0, ""};
    InventoryDisk no_serial{"/dev/sdd", "/dev/sdd", "NOSERIAL", "", "F\x01", kGiB, 0, 1, ""};
    InventoryDisk fresh{"/dev/sdc", "/dev/sdc", "FRESH", "F1", "FW", kGiB, 1, 1, "disk-00000000000000ff"};
    InventoryDisk damaged{"/dev/sde", "/dev/sde", "DAMAGED", "D1", "FW", kGiB, 1, 1, "disk-00000000000000ee"};
    // damaged stands after the /dev/twa0 unit, so the expected output also shows that the order is
    // the inventory's and not that of the names.
    inventory({disk(kDiskA, "/dev/sda"), fresh, no_serial, unverified, damaged});
    put("disk-00000000000000ee", "skavreld verify state 2\n");
    VerifyProgress a;
    // The same pass as sda's in the text test: 201540 s for 30 %, so the expected end is
    // 1797134400 + 671800 = 1797806200.
    a.offset = 3 * kGiB, a.pass_started = kNow - 2 * kDay - 8 * kHour, a.updated = kNow - 60;
    a.first_started = kNow - 30 * kDay, a.pid = 4242, a.device = "/dev/sda", a.bad_blocks = 2, a.skipped_blocks = 8;
    a.last_completed = kNow - 3 * kDay, a.last_bad_blocks = 5, a.last_skipped_blocks = 1, a.passes = 4;
    a.pending = kPendingUnreadable | kPendingGone, a.mail_tries = 3, a.next_mail = kNow + 600;
    put(state_file_name(kDiskA), format_state(kDiskA, a));
    m.live_pids = {4242};

    Out o = json();
    const std::string bad = (state / "disk-00000000000000ee").string();
    // The exit tells of the damaged file, yet the document below is complete and well formed, with
    // the reason in that disk's "error".
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "skavreld-status: can't read " + bad + ": not a verify state file\n");
    // The end of the entry of each disk without a readable state. The keys stay and are null, so a
    // program that reads the JSON finds the same ones for every disk.
    const std::string none = "      \"verifier\": null,\n"
                             "      \"pass\": null,\n"
                             "      \"last_pass\": null,\n"
                             "      \"passes_completed\": null,\n"
                             "      \"pending_warning\": null\n";
    EXPECT_EQ(o.out, "{\n"
                     "  \"host\": \"h\\\"1\",\n"
                     "  \"inventory_written\": 1797249600,\n"
                     "  \"disks\": [\n"
                     "    {\n"
                     "      \"device\": \"/dev/sda\",\n"
                     "      \"smart_device\": \"/dev/sda\",\n"
                     "      \"model\": \"QEMU HARDDISK\",\n"
                     "      \"serial\": \"QM00001\",\n"
                     "      \"firmware\": \"FW1\",\n"
                     "      \"capacity_bytes\": 10737418240,\n"
                     "      \"smart_monitored\": true,\n"
                     "      \"verified\": true,\n"
                     "      \"state\": \"saved\",\n"
                     "      \"error\": null,\n"
                     "      \"verifier\": {\n"
                     "        \"state\": \"running\",\n"
                     "        \"pid\": 4242,\n"
                     "        \"updated\": 1797335940,\n"
                     // A state of an older version says nothing of it.
                     "        \"activity\": null,\n"
                     "        \"activity_until\": null\n"
                     "      },\n"
                     "      \"pass\": {\n"
                     "        \"position_bytes\": 3221225472,\n"
                     "        \"started\": 1797134400,\n"
                     "        \"expected_end\": 1797806200,\n"
                     "        \"unreadable_blocks\": 2,\n"
                     "        \"skipped_blocks\": 8,\n"
                     // Slice 3025 of the week was due 181500 s into the pass; saved at 201540 s.
                     "        \"behind_seconds\": 20040,\n"
                     "        \"next_pass_due\": null,\n"
                     // A week after its start.
                     "        \"deadline\": 1797739200\n"
                     "      },\n"
                     "      \"last_pass\": {\n"
                     "        \"completed\": 1797076800,\n"
                     "        \"unreadable_blocks\": 5,\n"
                     "        \"skipped_blocks\": 1\n"
                     "      },\n"
                     "      \"passes_completed\": 4,\n"
                     "      \"pending_warning\": {\n"
                     "        \"kinds\": [\n"
                     "          \"unreadable_blocks\",\n"
                     "          \"gone_away\"\n"
                     "        ],\n"
                     "        \"failed_attempts\": 3,\n"
                     "        \"next_attempt\": 1797336600\n"
                     "      }\n"
                     "    },\n"
                     "    {\n"
                     "      \"device\": \"/dev/sdc\",\n"
                     "      \"smart_device\": \"/dev/sdc\",\n"
                     "      \"model\": \"FRESH\",\n"
                     "      \"serial\": \"F1\",\n"
                     "      \"firmware\": \"FW\",\n"
                     "      \"capacity_bytes\": 1073741824,\n"
                     "      \"smart_monitored\": true,\n"
                     "      \"verified\": true,\n"
                     "      \"state\": \"not_saved_yet\",\n"
                     "      \"error\": null,\n" +
                         none +
                         "    },\n"
                         "    {\n"
                         "      \"device\": \"/dev/sdd\",\n"
                         "      \"smart_device\": \"/dev/sdd\",\n"
                         "      \"model\": \"NOSERIAL\",\n"
                         "      \"serial\": \"\",\n"
                         "      \"firmware\": \"F\\u0001\",\n"
                         "      \"capacity_bytes\": 1073741824,\n"
                         "      \"smart_monitored\": false,\n"
                         "      \"verified\": true,\n"
                         "      \"state\": \"keeps_no_state\",\n"
                         "      \"error\": null,\n" +
                         none +
                         "    },\n"
                         "    {\n"
                         "      \"device\": \"/dev/twa0 -d 3ware,0\",\n"
                         "      \"smart_device\": \"/dev/twa0 -d 3ware,0\",\n"
                         "      \"model\": \"UNIT ZERO\",\n"
                         "      \"serial\": \"TWA0\",\n"
                         "      \"firmware\": \"FW\",\n"
                         "      \"capacity_bytes\": 536870912000,\n"
                         "      \"smart_monitored\": true,\n"
                         "      \"verified\": false,\n"
                         "      \"state\": \"not_verified\",\n"
                         "      \"error\": null,\n" +
                         none +
                         "    },\n"
                         "    {\n"
                         "      \"device\": \"/dev/sde\",\n"
                         "      \"smart_device\": \"/dev/sde\",\n"
                         "      \"model\": \"DAMAGED\",\n"
                         "      \"serial\": \"D1\",\n"
                         "      \"firmware\": \"FW\",\n"
                         "      \"capacity_bytes\": 1073741824,\n"
                         "      \"smart_monitored\": true,\n"
                         "      \"verified\": true,\n"
                         "      \"state\": \"unreadable\",\n"
                         "      \"error\": \"not a verify state file\",\n" +
                         none +
                         "    }\n"
                         "  ]\n"
                         "}\n");

    // No state at all: an empty list, no inventory time.
    fs::remove_all(state);
    // Still a whole document with exit 0, so that a program need not treat a host without verified
    // disks as a failure.
    o = json();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\n  \"host\": \"h\\\"1\",\n  \"inventory_written\": null,\n  \"disks\": []\n}\n");
}

// A SCSI disk whose SMART decided: the text and the JSON say whether smartd
// watches it and why not.
TEST_F(Status, SmartNoteOfAScsiDiskIsShown) {
    // The last field is the note on SMART. Other tests leave it out, and then neither output
    // mentions it: the JSON has no "smart_note" key for those disks.
    InventoryDisk off{"/dev/sdc", "/dev/sdc", "SAS OFF", "S1", "FW", kGiB, 0, 0, "",
                      "not watched by smartd: SMART is off (DEXCPT set in mode page 0x1C); `smartctl -s on "
                      "/dev/sdc` turns it on"};
    InventoryDisk on{"/dev/sdd", "/dev/sdd -d scsi", "SAS ON", "S2", "FW", kGiB, 1, 0, "",
                     "watched by smartd as /dev/sdd -d scsi: its SMART is on"};
    inventory({off, on});
    // Picking one disk leaves out the line about the inventory, so the note's place can be
    // compared exactly: under the heading and before the verifier's part.
    EXPECT_EQ(run("/dev/sdc").out, "/dev/sdc: SAS OFF, serial S1, 1.0 Gb\n  " + off.smart_note + "\n  not verified\n");
    // Found by its first field, although its SMART name, "/dev/sdd -d scsi", is longer.
    EXPECT_EQ(run("/dev/sdd").out, "/dev/sdd: SAS ON, serial S2, 1.0 Gb\n  " + on.smart_note + "\n  not verified\n");
    const std::string j = json().out;
    // Both keys are in one search string, so the note must come directly after "smart_monitored",
    // and the flag must agree with it.
    EXPECT_NE(j.find("\"smart_monitored\": false,\n      \"smart_note\": \"not watched by smartd: SMART is off"),
              std::string::npos) << j;
    EXPECT_NE(j.find("\"smart_monitored\": true,\n      \"smart_note\": \"watched by smartd as /dev/sdd -d scsi"),
              std::string::npos) << j;
}

TEST_F(Status, OneDiskByItsDevice) {
    InventoryDisk unverified{"", "/dev/twa0 -d 3ware,0", "UNIT ZERO", "TWA0", "FW", 500 * kGiB, 1, 0, ""};
    inventory({disk(kDiskA, "/dev/sda"), disk(kDiskB, "/dev/sdb"), unverified});
    VerifyProgress b;
    b.offset = 400 * kGiB, b.pid = 5151, b.updated = kNow - 2 * kHour, b.device = "/dev/sdb";
    put(state_file_name(kDiskB), format_state(kDiskB, b));
    const std::string all = run().out;
    // sdb's part of the full report: from its heading to the line end before the blank line that
    // precedes /dev/twa0. The + 1 keeps that line end, since a report on one disk ends with it.
    const std::string sdb = all.substr(all.find("/dev/sdb: "), all.find("\n\n/dev/twa0") + 1 - all.find("/dev/sdb: "));
    for (const char* name : {"sdb", "/dev/sdb"}) {
        Out o = run(name);
        EXPECT_EQ(o.status, 0) << name;
        EXPECT_EQ(o.out, sdb) << name;
        o = json(name);
        EXPECT_EQ(o.status, 0) << name;
        EXPECT_NE(o.out.find("\"device\": \"/dev/sdb\""), std::string::npos) << name;
        EXPECT_EQ(o.out.find("\"device\": \"/dev/sda\""), std::string::npos) << name;
    }
    // A name with spaces is taken whole, as the report shows it.
    EXPECT_EQ(run("/dev/twa0 -d 3ware,0").out, "/dev/twa0 -d 3ware,0: UNIT ZERO, serial TWA0, 500.0 Gb\n  not verified\n");

    // A disk not there: nothing shown, an error naming where it was looked for.
    const std::string inv = (state / kInventoryName).string();
    // A name must match entirely: "/dev/twa0" is only the beginning of a unit's name, and
    // "dev/sdb" is neither the bare name nor the full path. The JSON form prints no document at
    // all then, not an empty list.
    for (Out o : {run("sdx"), json("sdx"), run("/dev/twa0"), run("dev/sdb")}) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("skavreld-status: no disk "), std::string::npos);
        EXPECT_NE(o.err.find(" in " + inv + "\n"), std::string::npos);
    }

    // Without an inventory, by the device its state file names.
    fs::remove(state / kInventoryName);
    // Another disk's damaged file must not spoil the answer for sdb, which is found by the device
    // in its own state and gives exit 0. For sda there is no readable state left, so that fails.
    put(state_file_name(kDiskA), "damaged");
    Out o = run("sdb");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, 10), "/dev/sdb: ");
    EXPECT_EQ(run("sda").status, 1);
    o = json("sdb");
    EXPECT_EQ(o.status, 0) << o.err;
    // The name used for SMART is known from the inventory only, so it is null here and not a copy
    // of the device.
    EXPECT_NE(o.out.find("\"smart_device\": null"), std::string::npos);
}

}  // namespace
