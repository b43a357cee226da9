// Simulated disks and controllers: the kernel's side of SG_IO, SCSI_IOCTL_SEND_COMMAND,
// HDIO_DRIVE_CMD and the two 3ware ioctls, and the devices behind them. Every
// device records each command it receives, byte for byte.
//
// Putting a machine together:
//
//   sim::SimMachine m;
//   // IDE disk: answers HDIO_DRIVE_CMD only.
//   m.add_node("/dev/hda", sim::AtaDisk::make({.model = "IDE DISK", .serial = "S1", .firmware = "F1",
//                                              .sectors = 156301488}));
//   // SATA disk through libata: HDIO_DRIVE_CMD, and SCSI commands as vendor "ATA".
//   m.add_node("/dev/sda", sim::AtaDisk::make({.model = "SATA DISK", .sectors = 976773168, .libata = true}));
//   // SCSI disk.
//   m.add_node("/dev/sdb", sim::ScsiDisk::make({.vendor = "VENDOR", .product = "SCSI DISK", .blocks = 1 << 21}));
//   // Scripted answers ahead of the device's own: the next two TEST UNIT READY get
//   // UNIT ATTENTION, every READ(10) is refused by the kernel, and every command of
//   // any opcode could end in CHECK CONDITION with disk->always.
//   auto disk = sim::ScsiDisk::make({.stopped = true});   // NOT READY until started
//   disk->then(0x00, sim::Reply::check(sim::kSenseUnitAttention, 0x29), 2);
//   disk->every[0x28] = sim::Reply::ioctl_error(EIO);
//   m.add_node("/dev/sdf", disk);
//   // 3ware 9000 controller with disks on ports 0 and 5, reached as /dev/twa0 once the
//   // daemon's mknod creates the node, and its logical unit as /dev/sdc.
//   auto twa = sim::TwareController::make({.family = sim::TwareFamily::Twa,
//                                          .units = {{0, {.model = "UNIT0"}}, {5, {.model = "UNIT5"}}}});
//   twa->attach(m, 0);
//   m.add_node("/dev/sdc", twa->scsi_node());
//   // twe controller with one unit, at /dev/twe0.
//   sim::TwareController::make({.family = sim::TwareFamily::Twe, .units = {{2, {}}}})->attach(m, 0);
//   // A node that refuses every ioctl, and one with no device behind it.
//   m.add_node("/dev/sdd", std::make_shared<sim::RefusingNode>());
//   m.add_node("/dev/sde", std::make_shared<sim::NoDeviceNode>());
//   sim::Installed guard(m);
//
// Specs are aggregates: name only the fields that matter, in declaration order.
// The devices are shared: keep the pointer to read what a device received.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <scsi/sg.h>

#include "sim/sim_machine.h"

namespace sim {

// SCSI status bytes, as the ioctl returns them.
inline constexpr std::uint8_t kCheckCondition = 0x02;
inline constexpr std::uint8_t kBusy = 0x08;
inline constexpr std::uint8_t kReservationConflict = 0x18;
inline constexpr std::uint8_t kTaskSetFull = 0x28;
inline constexpr std::uint8_t kSenseNotReady = 0x02;
inline constexpr std::uint8_t kSenseIllegalRequest = 0x05;
inline constexpr std::uint8_t kSenseUnitAttention = 0x06;

// ---------------------------------------------------------------- ATA

// An ATA or packet (ATAPI) device as its IDENTIFY data describes it.
struct AtaSpec {
    std::string model = "SIM ATA DISK";
    std::string serial = "SIMATA0001";
    std::string firmware = "1.00";
    // As a disk reports it: words 60-61 hold min(sectors, 0x0FFFFFFF); beyond that
    // words 100-103 hold the full count and word 83 reports 48-bit addressing.
    std::uint64_t sectors = 156301488;
    bool removable = false;     // word 0 bit 7
    bool packet = false;        // refuses IDENTIFY DEVICE, answers IDENTIFY PACKET DEVICE
    bool stored_order = false;  // texts stored as they read, not with each word's bytes swapped
    bool libata = false;        // a /dev/sdX disk: also answers SCSI commands, vendor "ATA"
    bool lba = true;            // word 49 bit 9
    std::optional<std::uint32_t> sectors28{};  // words 60-61 as given
    std::optional<std::uint64_t> sectors48{};  // words 100-103 as given (word 83 then reports 48-bit)
    std::optional<std::uint16_t> word83{};   // word 83 as given
    std::vector<std::pair<int, std::uint16_t>> words{};  // any words as given, applied last
    std::uint8_t status = 0x50;                        // status register after a completed command
    // Behind a SAS adapter rather than libata (with libata = true for its SCSI
    // side): HDIO_DRIVE_CMD is unknown to the node (ENOTTY), VPD page 0x89 is
    // listed, and ATA PASS-THROUGH(16) carries IDENTIFY DEVICE unless the
    // adapter does not translate it (INVALID COMMAND OPERATION CODE).
    bool behind_adapter = false;
    bool passthrough = true;
};

// IDENTIFY words 82 and 85 for SMART: supported (and enabled).
inline std::vector<std::pair<int, std::uint16_t>> smart_words(bool supported, bool enabled) {
    return {{82, static_cast<std::uint16_t>(0x4000 | (supported ? 1 : 0))},
            {85, static_cast<std::uint16_t>(0x4000 | (enabled ? 1 : 0))},
            {87, 0x4000}};
}

// The 512 bytes of IDENTIFY (PACKET) DEVICE data as the device delivers them.
std::array<std::uint8_t, 512> identify_data(const AtaSpec& desc);

// ---------------------------------------------------------------- SCSI

// Which way a SCSI command came.
enum class ScsiVia { SendCommand, SgIo };

// What the kernel took from one SCSI_IOCTL_SEND_COMMAND or SG_IO request. For
// SG_IO, inlen and outlen are the transfer length in its direction.
struct ScsiCommand {
    ScsiVia via = ScsiVia::SendCommand;
    std::uint32_t inlen = 0;
    std::uint32_t outlen = 0;
    int direction = 0;             // SG_IO: dxfer_direction
    unsigned timeout_ms = 0;       // SG_IO: timeout
    std::vector<std::uint8_t> cdb;       // as many bytes as the opcode's group implies
    std::vector<std::uint8_t> data_out;  // inlen bytes after the CDB
    std::uint8_t opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

// An answer given in place of the device's own.
struct Reply {
    // Status: the command ends with this status and no sense data (BUSY, TASK SET
    // FULL, or a CHECK CONDITION whose sense never arrived): the kernel returns the
    // status and leaves the request exactly as the caller wrote it.
    // Data: good status with these bytes as data-in.
    // HostError: the host adapter failed the command (host byte, and the unit's
    // status): the old ioctl returns the status byte alone (with GOOD handing
    // back its bounce buffer as if good), SG_IO reports both.
    enum Kind { Normal, Check, IoctlError, Status, Data, HostError } kind = Normal;
    std::uint8_t sense2 = 0;  // sense byte 2, whole (key and flag bits)
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    int err = 0;
    std::uint8_t status = 0;
    std::uint16_t host = 0;
    std::vector<std::uint8_t> data{};
    static Reply normal() { return {}; }
    // status: the unit's own status beside the host byte (no sense comes with it).
    static Reply host_error(std::uint16_t host_byte, std::uint8_t status = 0) {
        Reply r;
        r.kind = HostError, r.host = host_byte, r.status = status;
        return r;
    }
    static Reply check(std::uint8_t sense2, std::uint8_t asc = 0, std::uint8_t ascq = 0) {
        Reply r;
        r.kind = Check, r.sense2 = sense2, r.asc = asc, r.ascq = ascq;
        return r;
    }
    static Reply ioctl_error(int err = EIO) {
        Reply r;
        r.kind = IoctlError, r.err = err;
        return r;
    }
    static Reply without_sense(std::uint8_t status) {
        Reply r;
        r.kind = Status, r.status = status;
        return r;
    }
    static Reply data_in(std::vector<std::uint8_t> bytes) {
        Reply r;
        r.kind = Data, r.data = std::move(bytes);
        return r;
    }
};

// A node that takes SG_IO as the block layer does (see sg_io()), and
// SCSI_IOCTL_SEND_COMMAND as the kernel does: lengths above a page
// are refused (EINVAL); the CDB length follows the opcode's group; data-out is read
// after the CDB; on GOOD status outlen bytes of data-in are written from offset 8
// (bytes the device does not send read as the request's own data-out, then zeros),
// on CHECK CONDITION at most 16 bytes of fixed-format sense, and the ioctl returns
// the status byte. A status that brings no sense leaves the request untouched.
class ScsiDevice : public Node {
public:
    int ioctl(unsigned long request, void* arg) override;

    std::vector<ScsiCommand> scsi_commands;  // every command taken, in order
    std::vector<std::uint8_t> opcodes() const;

    // Answers for the next commands of one opcode, used up in order.
    std::map<std::uint8_t, std::deque<Reply>> script;
    // Answers for every command of one opcode, after the script.
    std::map<std::uint8_t, Reply> every;
    // Answer for every command of any opcode, after the above.
    std::optional<Reply> always;
    void then(std::uint8_t opcode, Reply r, int times = 1);

protected:
    // False: SCSI_IOCTL_SEND_COMMAND and SG_IO are refused (ENOTTY) without being taken.
    virtual bool takes_scsi() const { return true; }

public:
    // Non-zero: SG_IO alone fails with this errno without being taken (ENOTTY: a
    // driver that has only the old ioctl).
    int sg_io_refusal = 0;

protected:
    // The device's own answer: data-in, or a Check reply.
    virtual Reply answer(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) = 0;
    // Requests other than SCSI_IOCTL_SEND_COMMAND and SG_IO.
    virtual int other_ioctl(unsigned long request, void* arg);

private:
    // Records cmd and gives the scripted or the device's answer, whichever way it came.
    Reply take(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in);
    int sg_io(sg_io_hdr_t* h);
};

// One designation descriptor of VPD page 0x83.
struct ScsiDesignator {
    std::uint8_t type;                 // 1 T10 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name string, ...
    std::vector<std::uint8_t> value;   // the designator's bytes
    std::uint8_t association = 0;      // 0 logical unit, 1 target port, 2 target device
    std::uint8_t code_set = 1;         // 1 binary, 2 ASCII, 3 UTF-8
};

struct ScsiSpec {
    std::string vendor = "SIMVEND";        // INQUIRY bytes 8-15, blank-padded
    std::string product = "SIM SCSI DISK";  // 16-31
    std::string revision = "0001";          // 32-35
    std::string serial = "SIMSCSI0001";     // 36-55, padded with zero bytes
    std::uint64_t blocks = 2097152;         // READ CAPACITY(10) reports min(blocks - 1, 0xFFFFFFFF),
                                            // READ CAPACITY(16) blocks - 1
    std::uint32_t block_size = 512;
    int type = 0;             // peripheral device type
    int qualifier = 0;        // 1: offline
    bool stopped = false;     // NOT READY (04/02) until START STOP UNIT starts it
    int inquiry_length = 96;  // bytes of standard INQUIRY data the device has
    // Vital product data, INQUIRY with EVPD set: page 0x00 listing the others,
    // 0x80 when unit_serial is not empty, and 0x83 with the designators. Without
    // vpd every EVPD request is refused, as by disks that keep none.
    bool vpd = true;
    std::string unit_serial = "SIMUNIT0001";
    std::vector<ScsiDesignator> designators{};
    // Byte 2 of the informational exceptions mode page (0x1C), DEXCPT in bit 3
    // (0x08: SMART off, as scsi_debug starts; 0x10: on, EWASC set); none: the
    // page is not there and MODE SENSE for it is refused, as by QEMU's disks.
    std::optional<std::uint8_t> ie_flags{};
    // Page 0x00 lists the ATA Information page 0x89, as a translating adapter's does.
    bool ata_vpd = false;
};

// Page 0x00, 0x80 or 0x83 as the disk sends it; empty for a page it does not have.
std::vector<std::uint8_t> vpd_page_data(const ScsiSpec& desc, std::uint8_t page);

std::vector<std::uint8_t> inquiry_data(const ScsiSpec& desc);

// A SCSI disk (or another peripheral type): INQUIRY, TEST UNIT READY, START STOP UNIT,
// READ CAPACITY(10), READ CAPACITY(16), READ(6), READ(10); anything else is ILLEGAL REQUEST.
// Block contents are byte_at(byte offset).
class ScsiDisk : public ScsiDevice {
public:
    static std::shared_ptr<ScsiDisk> make(ScsiSpec desc = {});
    explicit ScsiDisk(ScsiSpec desc) : desc(std::move(desc)) {}
    static std::uint8_t byte_at(std::uint64_t offset);

    ScsiSpec desc;  // live: changing it changes later answers

    // The answer of a disk with this desc; stopped is the spin state.
    static Reply disk_answer(ScsiSpec& desc, const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in);

protected:
    Reply answer(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) override;
};

// An ATA disk or packet device: HDIO_DRIVE_CMD with IDENTIFY DEVICE (0xEC) and
// IDENTIFY PACKET DEVICE (0xA1); a command the device does not take is aborted
// (EIO, status 0x51, error 0x04). With libata it also answers SCSI commands as
// libata translates them: vendor "ATA", product the model's first 16 characters.
class AtaDisk : public ScsiDevice {
public:
    static std::shared_ptr<AtaDisk> make(AtaSpec desc = {});
    explicit AtaDisk(AtaSpec desc);

    AtaSpec desc;
    std::array<std::uint8_t, 512> identify;  // the answer, built from desc; tests may edit it
    std::vector<std::array<std::uint8_t, 4>> drive_cmds;  // register bytes of every HDIO_DRIVE_CMD
    int refuse_errno = 0;                                 // non-zero: HDIO_DRIVE_CMD fails with it

protected:
    bool takes_scsi() const override { return desc.libata; }
    Reply answer(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) override;
    int other_ioctl(unsigned long request, void* arg) override;

private:
    ScsiSpec scsi_;  // what libata makes of it
};

// ---------------------------------------------------------------- 3ware

enum class TwareFamily { Twe, Twa };  // the twe driver (/dev/tweN), the 9000 series (/dev/twaN)
enum class TwVia { Sd, Twe, Twa };

// One pass-through request, whichever way it came.
struct TwCommand {
    TwVia via;
    std::vector<std::uint8_t> request;  // the block as the driver took it (Sd: header, CDB and data-out)
    std::array<std::uint8_t, 20> packet;  // the ATA pass-through packet as sent
    int port() const { return packet[3] & 0x0F; }
};

struct TwareSpec {
    TwareFamily family = TwareFamily::Twa;
    std::map<int, AtaSpec> units{};             // port -> disk
    std::string product = "9550SX-8LP DISK";    // INQUIRY product of the logical unit at /dev/sdX
    std::uint8_t status = 0;                    // controller status for a disk's command
    std::uint8_t empty_status = 0x01;           // controller status for a port without a disk
    bool refuse = false;                        // every pass-through request fails with EIO
};

// A controller. An IDENTIFY DEVICE to a port with a disk returns its IDENTIFY data
// with the controller status desc.status and the disk's status register; a port
// without a disk returns no data, empty_status and ATA status 0x51; any other
// command is aborted (0x51).
class TwareController : public std::enable_shared_from_this<TwareController> {
public:
    static std::shared_ptr<TwareController> make(TwareSpec desc = {});
    explicit TwareController(TwareSpec desc) : desc(std::move(desc)) {}

    TwareSpec desc;
    std::vector<TwCommand> commands;

    // The logical unit as a SCSI disk (/dev/sdX): SCSI commands, and opcode 0x80
    // carrying a pass-through request to the ports. HDIO_DRIVE_CMD is refused.
    std::shared_ptr<ScsiDevice> scsi_node();
    // The controller's character device: TW_CMD_PACKET_WITH_DATA (0x1F) for the
    // twe family, TW_IOCTL_FIRMWARE_PASS_THROUGH (0x108) for the twa family.
    std::shared_ptr<Node> char_node();
    // Lists the family's driver ("twe" major 252, "twa" major 253, unless /proc/devices
    // already names it) and registers char_node() at (major, index), so that the
    // daemon's mknod makes it appear. Returns the device number.
    dev_t attach(SimMachine& m, int index);

    // Runs one pass-through packet; data receives the 512-byte answer, if any.
    void run(TwVia via, std::vector<std::uint8_t> request, std::uint8_t* packet, std::uint8_t* data);
};

// ---------------------------------------------------------------- others

// Opens, but refuses every ioctl with err.
class RefusingNode final : public Node {
public:
    explicit RefusingNode(int err = EINVAL) : err_(err) {}
    int ioctl(unsigned long request, void* arg) override;
    int calls = 0;

private:
    int err_;
};

// The family's major in the character section of m.proc_devices, adding the line
// when it is missing; 254 when there is no /proc/devices.
int char_major(SimMachine& m, const std::string& name, int major_if_missing);

// The system-log texts recorded so far, each without its trailing newline and with
// the source line number replaced by 'N': "scsi:N(spinup):/dev/sda: spinning up disk".
std::vector<std::string> logged(const SimMachine& m);

}  // namespace sim
