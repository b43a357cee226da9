// smartd lines for SCSI disks by their SMART, with SKAVRELD_SCSI_SMART=1 read
// once at start: SAS disks by the informational exceptions page, SATA disks
// behind an adapter by their own IDENTIFY data; and nothing of it without.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "daemon/instance.h"
#include "disk/thing.h"
#include "sim/devices.h"
#include "sim/run_harness.h"
#include "sim/text.h"
#include "state/verify_state.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The two opcodes by which the tests tell whether a disk was asked about its SMART: the first
// reads a mode page, the second carries an ATA command to a disk behind an adapter.
constexpr std::uint8_t kModeSense6 = 0x1A, kAtaPassThrough16 = 0x85;

// What each disk is, as the machine of a storage server shows it.
struct Disks {
    // Counts as on because ie_flags 0x10 leaves bit 0x08 clear; sas_off below has just that bit
    // set, which the log reports as DEXCPT.
    std::shared_ptr<sim::ScsiDisk> sas_on = sim::ScsiDisk::make(
        {.vendor = "SEAGATE", .product = "ST4000NM0023", .serial = "", .unit_serial = "Z1Z0ON", .ie_flags = 0x10});
    std::shared_ptr<sim::ScsiDisk> sas_off = sim::ScsiDisk::make(
        {.vendor = "Linux", .product = "scsi_debug", .serial = "", .unit_serial = "SDEBUG01", .ie_flags = 0x08});
    std::shared_ptr<sim::ScsiDisk> no_page =
        sim::ScsiDisk::make({.vendor = "QEMU", .product = "QEMU HARDDISK", .serial = "", .unit_serial = "QM0001"});
    // Apart from its names it differs from sat_disabled in the second argument of smart_words, so
    // that argument decides between a smartd line and a reason for having none.
    std::shared_ptr<sim::AtaDisk> sat_on = sim::AtaDisk::make({.model = "WDC WD40EFRX-68N32N0", .serial = "WDSATON",
                                                               .libata = true, .words = sim::smart_words(true, true),
                                                               .behind_adapter = true});
    std::shared_ptr<sim::AtaDisk> sat_disabled =
        sim::AtaDisk::make({.model = "ST2000DM008-2FR102", .serial = "ZFLOFF", .libata = true,
                            .words = sim::smart_words(true, false), .behind_adapter = true});
    // Has the same IDENTIFY words as sat_on, so it would be watched if they could be read;
    // passthrough = false is what leads it to the mode page instead.
    std::shared_ptr<sim::AtaDisk> sat_refused =
        sim::AtaDisk::make({.model = "HGST HUS724040AL", .serial = "PNREFUSED", .libata = true,
                            .words = sim::smart_words(true, true), .behind_adapter = true, .passthrough = false});
    std::shared_ptr<sim::AtaDisk> ata = sim::AtaDisk::make({.model = "PLAIN ATA", .serial = "ATA1", .libata = true});

    // The order is relied on: log lines, notes and commands are indexed by it, from 0 for
    // /dev/sda. Moving a disk means changing the indexes in both tests.
    void add_to(sim::SimMachine& m) const {
        m.add_node("/dev/sda", sas_on);
        m.add_node("/dev/sdb", sas_off);
        m.add_node("/dev/sdc", no_page);
        m.add_node("/dev/sdd", sat_on);
        m.add_node("/dev/sde", sat_disabled);
        m.add_node("/dev/sdf", sat_refused);
        m.add_node("/dev/sdg", ata);
    }
    // Indexes 0 to 5 are /dev/sda to /dev/sdf; the plain ATA disk is left out. The casts give the
    // braced list one pointer type, without which its element type could not be deduced.
    std::vector<Bytes> commands() const {
        std::vector<Bytes> out;
        for (const sim::ScsiDevice* d : {static_cast<const sim::ScsiDevice*>(sas_on.get()),
                                         static_cast<const sim::ScsiDevice*>(sas_off.get()),
                                         static_cast<const sim::ScsiDevice*>(no_page.get()),
                                         static_cast<const sim::ScsiDevice*>(sat_on.get()),
                                         static_cast<const sim::ScsiDevice*>(sat_disabled.get()),
                                         static_cast<const sim::ScsiDevice*>(sat_refused.get())})
            out.push_back(d->opcodes());
        return out;
    }
};

// Holds copies of what is compared, so that two runs can be set side by side after the machine,
// disks and directory of each are gone.
struct Outcome {
    std::string conf;
    Lines log;  // the inventory's lines
    std::vector<Bytes> commands;
    std::vector<std::string> identities;  // model, serial, unique id and capacity of each disk
    std::vector<std::string> notes;       // of the published inventory, in its order
};

class ScsiSmart : public testing::Test {
protected:
    void TearDown() override { sim::reset_daemon_globals(); }

    // One run of the daemon on a fresh machine with these disks; value null: unset.
    Outcome run(const char* value) {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/scsi_smart_test.XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        const fs::path dir = tmpl;
        sim::SimMachine m;
        Disks disks;
        disks.add_to(m);
        // Unset and empty are different cases: null puts nothing into the environment, while "" is
        // stored there.
        if (value != nullptr)
            m.environment[kScsiSmartVariable] = value;
        sim::RunResult r = sim::run_skavreld(m, {"-p", dir.string(), "ops@example.org"});
        EXPECT_TRUE(r.returned);
        Outcome out;
        out.conf = sim::read_file(dir / "etc" / "smartd.conf");
        // This line holds the random directory name and so differs from run to run. It must stand
        // at the very start, and is then cut off to leave text that compares equal between runs.
        const std::string header = "# " + (dir / "etc" / "smartd.conf").string() + "\n";
        EXPECT_EQ(out.conf.rfind(header, 0), 0u);
        out.conf.erase(0, header.size());
        // Reasons for not watching a disk come through here too, as they begin with the same
        // "thing:". Source line numbers are taken out, so that moving code in the daemon does not
        // upset the comparison.
        for (const auto& l : m.syslog_lines)
            if (l.text.rfind("thing:", 0) == 0)
                out.log.push_back(sim::strip_line_numbers(l.text));
        out.commands = disks.commands();
        // Walks the daemon's own list, which outlives the run. A null text becomes "-", since a
        // std::string must not be built from null.
        for (Thing* t = thing_first(); t; t = thing_next(t))
            out.identities.push_back(std::string(t->model ? t->model : "-") + "|" + (t->serial ? t->serial : "-") +
                                     "|" + (t->unique_id ? t->unique_id : "-") + "|" + std::to_string(t->capacity));
        std::uint64_t written = 0;
        std::vector<InventoryDisk> inventory;
        EXPECT_TRUE(parse_inventory(sim::read_file(dir / "var/lib/skavreld" / kInventoryName), written, inventory));
        for (const InventoryDisk& d : inventory)
            out.notes.push_back(d.smart_note);
        fs::remove_all(dir);
        return out;
    }
};

TEST_F(ScsiSmart, OffByDefaultAndForAnyValueButOne) {
    const Outcome unset = run(nullptr);
    // As ever: only the ATA disk is watched, SCSI disks are listed with do_smart=0.
    EXPECT_EQ(unset.conf, "/dev/sdg -d ata -a -m ops@example.org -M daily\n");
    // ASSERT and not EXPECT: the checks below index into the log and would read past its end if it
    // were shorter.
    ASSERT_EQ(unset.log.size(), 7u);
    EXPECT_EQ(unset.log[0].rfind("thing:N(Thing_print):block=/dev/sda smart=/dev/sda: vend=SEAGATE  ", 0), 0u)
        << unset.log[0];
    for (std::size_t i = 0; i < 6; i++)
        EXPECT_NE(unset.log[i].find("do_verify=1 do_smart=0\n"), std::string::npos) << unset.log[i];
    // Not a command beyond the probe's: no mode page read, no pass-through.
    for (const Bytes& ops : unset.commands)
        for (std::uint8_t op : ops)
            EXPECT_TRUE(op != kModeSense6 && op != kAtaPassThrough16) << "opcode 0x" << std::hex << int(op);

    EXPECT_EQ(unset.notes, std::vector<std::string>(7, ""));

    // Near misses of "1". Read as numbers, "01", " 1" and "1 " would all give 1, so sameness with
    // the unset run shows that the text itself has to match.
    for (const char* value : {"0", "", "yes", "true", "on", "1 ", " 1", "01", "2"}) {
        SCOPED_TRACE(std::string("SKAVRELD_SCSI_SMART=\"") + value + "\"");
        const Outcome r = run(value);
        EXPECT_EQ(r.conf, unset.conf);
        EXPECT_EQ(r.log, unset.log);
        EXPECT_EQ(r.commands, unset.commands);
        EXPECT_EQ(r.notes, unset.notes);
    }
}

TEST_F(ScsiSmart, OnGivesSmartdTheDisksWhoseSmartIsOnAndSaysWhyNotTheOthers) {
    const Outcome off = run(nullptr);
    const Outcome on = run("1");
    EXPECT_EQ(on.conf,
              "/dev/sda -d scsi -d removable -a -m ops@example.org -M daily\n"
              "/dev/sdd -d sat -d removable -a -m ops@example.org -M daily\n"
              "/dev/sdg -d ata -a -m ops@example.org -M daily\n");
    // In node order: sdb, sdc, sde, sdf. The last reason has two parts, as that disk is asked by
    // pass-through first and, once refused, as a SCSI disk, where it fares like sdc.
    const Lines why = {
        "thing:N(Thing_print):/dev/sdb: not given to smartd: SMART is off (DEXCPT set in mode page 0x1C); "
        "`smartctl -s on /dev/sdb` turns it on\n",
        "thing:N(Thing_print):/dev/sdc: not given to smartd: no informational exceptions mode page (0x1C), so no "
        "SMART that smartd could watch (a RAID logical drive or an emulated disk); where the disk has SMART, "
        "`smartctl -s on /dev/sdc` turns it on\n",
        "thing:N(Thing_print):/dev/sde: not given to smartd: SATA disk behind SCSI with SMART disabled; "
        "`smartctl -s on /dev/sde` turns it on\n",
        "thing:N(Thing_print):/dev/sdf: not given to smartd: SATA disk behind SCSI; the adapter refused ATA "
        "PASS-THROUGH (status 0x02, sense key 0x5, ASC 0x20/0x00); as a SCSI disk: no informational exceptions "
        "mode page (0x1C), so no SMART that smartd could watch (a RAID logical drive or an emulated disk); where "
        "the disk has SMART, `smartctl -s on /dev/sdf` turns it on\n",
    };
    // The reasons are lines of their own among the inventory's; with them sorted out, inventory[i]
    // is again the line of disk i.
    Lines inventory, reasons;
    for (const auto& l : on.log)
        (l.find(": not given to smartd: ") != std::string::npos ? reasons : inventory).push_back(l);
    EXPECT_EQ(reasons, why);
    ASSERT_EQ(inventory.size(), 7u);
    EXPECT_NE(inventory[0].find("block=/dev/sda smart=/dev/sda -d scsi: "), std::string::npos) << inventory[0];
    EXPECT_NE(inventory[0].find("do_smart=1\n"), std::string::npos);
    EXPECT_NE(inventory[3].find("block=/dev/sdd smart=/dev/sdd -d sat: "), std::string::npos) << inventory[3];
    EXPECT_NE(inventory[3].find("do_smart=1\n"), std::string::npos);
    for (std::size_t i : {1u, 2u, 4u, 5u})
        EXPECT_NE(inventory[i].find("do_smart=0\n"), std::string::npos) << inventory[i];
    // The published inventory carries the same, for skavreld-status.
    ASSERT_EQ(on.notes.size(), 7u);
    EXPECT_EQ(on.notes[0], "watched by smartd as /dev/sda -d scsi: its SMART is on");
    EXPECT_EQ(on.notes[3], "watched by smartd as /dev/sdd -d sat: its SMART is on");
    // Maps a place in why to a disk's index: why[2] is about /dev/sde, whose note is on.notes[4].
    const std::size_t not_watched[] = {1, 2, 4, 5};
    for (std::size_t k = 0; k < 4; k++) {
        const std::string marker = ": not given to smartd: ";
        // Keeps what follows the marker, for why[0] the text from "SMART is off" on. It still ends
        // in a newline, which the note lacks, so the comparison adds one to the note.
        const std::string reason = why[k].substr(why[k].find(marker) + marker.size());
        EXPECT_EQ(on.notes[not_watched[k]] + "\n", "not watched by smartd: " + reason);
    }
    EXPECT_EQ(on.notes[6], "") << "an ATA disk as ever";
    // The identity the verifier's state is kept under does not move.
    EXPECT_EQ(on.identities, off.identities);

    // Each disk was asked once, the right way: the mode page of a SAS disk,
    // IDENTIFY DEVICE of a SATA one, and the mode page after a refused
    // pass-through.
    const auto count = [](const Bytes& ops, std::uint8_t op) { return std::count(ops.begin(), ops.end(), op); };
    for (std::size_t i = 0; i < 3; i++) {
        EXPECT_EQ(count(on.commands[i], kModeSense6), 1) << i;
        EXPECT_EQ(count(on.commands[i], kAtaPassThrough16), 0) << i;
    }
    for (std::size_t i = 3; i < 6; i++) {
        // Index 5, /dev/sdf, is the one disk that gets both commands, once each; /dev/sdd and
        // /dev/sde answer the pass-through and need no mode page.
        EXPECT_EQ(count(on.commands[i], kModeSense6), i == 5 ? 1 : 0) << i;
        EXPECT_EQ(count(on.commands[i], kAtaPassThrough16), 1) << i;
    }
}

}  // namespace
