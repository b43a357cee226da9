/*
 * Plays the part of Linux disk nodes for the code under test: SCSI disks, ATA disks behind a SCSI
 * translation, and ATA disks on the ports of a 3ware controller. An ioctl's request block is
 * unpacked into a ScsiCommand, take() records it and settles on a scripted reply or the device's
 * own answer(), and the ioctl packs that Reply back in the layout of the interface used.
 * ScsiDisk::disk_answer() serves as the common SCSI disk behind several node types, each passing
 * its own ScsiSpec. The 3ware nodes hand their packets to one shared TwareController, whose run()
 * logs them and writes status and data in place.
 */
#include "sim/devices.h"

#include <algorithm>
#include <cstring>
#include <linux/hdreg.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sstream>
#include <sys/sysmacros.h>

#include "transport/twarelow.h"

namespace sim {

namespace {

constexpr std::uint32_t kPage = 4096;
constexpr int kIdSize = 512;
constexpr std::uint8_t kAtaAborted = 0x51;  // DRDY, DSC, ERR
constexpr std::uint8_t kAtaAbortError = 0x04;
constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr std::uint8_t kIdentifyPacketDevice = 0xA1;

// Reads in the host's byte order, as the ioctl's lengths are native integers; memcpy lets p be
// unaligned.
std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint32_t get_be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The kernel's table: CDB length by the opcode's group.
int command_size(std::uint8_t opcode) {
    // The top three bits of the opcode pick the entry: 0x12 is group 0 and has 6 bytes, 0x28 is
    // group 1 with 10, 0x85 is group 4 with 16. Three bits cannot index past the eight entries.
    static constexpr int kByGroup[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    return kByGroup[opcode >> 5];
}

// Fills exactly width bytes: longer text is cut, shorter text is padded, and no terminating zero
// is added.
void put_field(std::uint8_t* at, std::size_t width, const std::string& s, std::uint8_t pad) {
    for (std::size_t i = 0; i < width; i++)
        at[i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : pad;
}

// ATA strings: two characters a word, the first in the high byte, so swapped as stored.
void put_ata_text(std::uint8_t* at, std::size_t width, const std::string& s, bool stored_order) {
    // Padding comes before the swap, so the pad characters are swapped too: "ABC" in a field of 4
    // becomes "ABC " and is stored as "BA C".
    put_field(at, width, s, ' ');
    if (!stored_order)
        for (std::size_t i = 0; i + 1 < width; i += 2)
            std::swap(at[i], at[i + 1]);
}

}  // namespace

// ---------------------------------------------------------------- ATA

std::array<std::uint8_t, 512> identify_data(const AtaSpec& desc) {
    // Starts from zeros, so a word not set below reads as 0. Words are stored low byte first
    // whatever the host's order.
    std::array<std::uint8_t, 512> id{};
    auto put_word = [&id](int n, std::uint16_t v) {
        id[static_cast<std::size_t>(2 * n)] = static_cast<std::uint8_t>(v);
        id[static_cast<std::size_t>(2 * n + 1)] = static_cast<std::uint8_t>(v >> 8);
    };
    std::uint16_t w0 = desc.packet ? 0x8500 : 0x0040;  // ATAPI CD-ROM, or fixed ATA disk
    if (desc.removable)
        w0 |= 0x0080;
    put_word(0, w0);
    // Byte offsets are twice the word numbers: the serial starts at word 10, the firmware at word
    // 23 and the model at word 27.
    put_ata_text(&id[20], 20, desc.serial, desc.stored_order);
    put_ata_text(&id[46], 8, desc.firmware, desc.stored_order);
    put_ata_text(&id[54], 40, desc.model, desc.stored_order);
    put_word(49, desc.lba ? 0x0F00 : 0x0D00);

    // A disk too large for 28 bits gets the 48-bit count even when the spec does not ask for it.
    // With 0x10000000 sectors, words 60-61 stay at the ceiling 0x0FFFFFFF and words 100-103 hold
    // the real count. With 1000 sectors and no override, words 60-61 hold 1000 and words 100-103
    // hold 0. An explicit sectors28 or sectors48 wins, so the two counts can be made to disagree.
    const bool has48 = desc.sectors48.has_value() || desc.sectors > 0x0FFFFFFF;
    const std::uint32_t c28 = desc.sectors28.value_or(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(desc.sectors, 0x0FFFFFFF)));
    const std::uint64_t c48 = desc.sectors48.value_or(has48 ? desc.sectors : 0);
    put_word(60, static_cast<std::uint16_t>(c28));
    put_word(61, static_cast<std::uint16_t>(c28 >> 16));
    put_word(83, desc.word83.value_or(has48 ? 0x4400 : 0x4000));
    for (int i = 0; i < 4; i++)
        put_word(100 + i, static_cast<std::uint16_t>(c48 >> (16 * i)));
    // Must come last: these raw overrides replace whatever was computed above for the same word.
    for (auto [n, v] : desc.words)
        put_word(n, v);
    return id;
}

// The identify block is built from the member desc, since s has already been moved from; desc must
// therefore be declared before identify in the class. The block is built once, so a later change
// to desc does not reach it.
AtaDisk::AtaDisk(AtaSpec s) : desc(std::move(s)), identify(identify_data(desc)) {
    // libata's translation: vendor "ATA", the model's first 16 characters, the
    // firmware's last four (its first four when those are blank).
    std::string fw = desc.firmware;
    // Padding to 8 makes substr(4, 4) valid for short strings. "1.0" becomes "1.0" and five
    // blanks, its last four are blank, and the revision is "1.0 "; "AB12CD34" gives "CD34".
    fw.resize(8, ' ');
    std::string rev = fw.substr(4, 4);
    if (rev == "    ")
        rev = fw.substr(0, 4);
    scsi_.vendor = "ATA";
    scsi_.product = desc.model.substr(0, 16);
    scsi_.revision = rev;
    scsi_.serial = "";
    scsi_.unit_serial = desc.serial;
    // At least one block, so that a spec without sectors still has a block 0 to read.
    scsi_.blocks = std::max<std::uint64_t>(desc.sectors, 1);
    scsi_.type = desc.packet ? 5 : 0;
    scsi_.ata_vpd = desc.behind_adapter;
    // Behind an adapter the ATA ioctl is refused, while SCSI commands still work and VPD page 0x89
    // is offered.
    if (desc.behind_adapter)
        refuse_errno = ENOTTY;
}

std::shared_ptr<AtaDisk> AtaDisk::make(AtaSpec desc) { return std::make_shared<AtaDisk>(std::move(desc)); }

// Handles the ATA pass-through itself and leaves every other opcode to the common SCSI disk.
// Without passthrough the opcode is rejected as unknown, which a caller can tell apart from the
// aborted command a supported pass-through gives for a wrong request.
Reply AtaDisk::answer(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) {
    constexpr std::uint8_t kAtaPassThrough16 = 0x85;
    if (cmd.opcode() == kAtaPassThrough16) {
        if (!desc.passthrough)
            return Reply::check(kSenseIllegalRequest, 0x20);
        const auto& c = cmd.cdb;
        // PIO data-in of one 512-byte block, the length in the count field.
        const int protocol = c[1] >> 1 & 0x0F;
        // For an ATA disk, c[1] = 0x08 (protocol 4), c[2] = 0x0E, c[6] = 1 and c[14] = 0xEC pass.
        // The identify command must match the device kind: a packet device takes 0xA1 and aborts
        // 0xEC, and a disk the reverse.
        const bool takes = c[14] == (desc.packet ? kIdentifyPacketDevice : kIdentifyDevice) && protocol == 4 &&
                           (c[2] & 0x0F) == 0x0E && c[6] == 1;
        if (!takes)
            return Reply::check(0x0B, 0x00, 0x00);  // ABORTED COMMAND: the device aborted it
        data_in.assign(identify.begin(), identify.end());
        return {};
    }
    return ScsiDisk::disk_answer(scsi_, cmd, data_in);
}

int AtaDisk::other_ioctl(unsigned long request, void* arg) {
    if (request != HDIO_DRIVE_CMD)
        return ScsiDevice::other_ioctl(request, arg);
    // The buffer starts with four bytes: the command in a[0] and the sector count in a[3] on the
    // way in, the result registers on the way out. Data follows at a + 4, so the caller must
    // provide 4 + 512 * a[3] bytes.
    auto* a = static_cast<std::uint8_t*>(arg);
    // Logged before any refusal, and before a[] is overwritten with the result, so tests see the
    // attempts that failed as well.
    drive_cmds.push_back({a[0], a[1], a[2], a[3]});
    if (refuse_errno != 0) {
        errno = refuse_errno;
        return -1;
    }
    const bool takes = (a[0] == kIdentifyDevice && !desc.packet) || (a[0] == kIdentifyPacketDevice && desc.packet);
    if (!takes) {
        a[0] = kAtaAborted;
        a[1] = kAtaAbortError;
        errno = EIO;
        return -1;
    }
    // The kernel hands back as many sectors as were asked for; the device sent one.
    const int sectors = a[3];
    // With a[3] = 2 the caller gets the 512 identify bytes and then 512 zeros; with 0 no data is
    // written and only the registers come back.
    if (sectors > 0) {
        std::memcpy(a + 4, identify.data(), kIdSize);
        std::memset(a + 4 + kIdSize, 0, static_cast<std::size_t>(sectors - 1) * kIdSize);
    }
    a[0] = desc.status;
    a[1] = 0;
    a[2] = 0;
    return 0;
}

// ---------------------------------------------------------------- SCSI

int ScsiDevice::other_ioctl(unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

// Opcodes in the order received, including commands that were answered with an error. Requests an
// ioctl turned down before calling take() are absent.
std::vector<std::uint8_t> ScsiDevice::opcodes() const {
    std::vector<std::uint8_t> ops;
    for (const auto& c : scsi_commands)
        ops.push_back(c.opcode());
    return ops;
}

// Queues the reply behind those already waiting for this opcode, so successive calls describe a
// sequence. A queued reply of kind Normal lets the device answer by itself: two of those followed
// by a Check make the third such command fail.
void ScsiDevice::then(std::uint8_t opcode, Reply r, int times) {
    for (int i = 0; i < times; i++)
        script[opcode].push_back(r);
}

// The single point where commands from both SCSI ioctls are logged and answered. A queued reply
// for the opcode comes first and is used up, then the standing reply for the opcode, then the one
// for all opcodes. An emptied queue falls through to the next source.
Reply ScsiDevice::take(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) {
    scsi_commands.push_back(cmd);
    Reply r;
    if (auto s = script.find(cmd.opcode()); s != script.end() && !s->second.empty()) {
        r = s->second.front();
        s->second.pop_front();
    } else if (auto e = every.find(cmd.opcode()); e != every.end()) {
        r = e->second;
    } else if (always) {
        r = *always;
    }
    // A Normal reply, scripted or not, is replaced by what the device itself answers, which may
    // again be an error. The Data check has to follow, as it looks at the final reply.
    if (r.kind == Reply::Normal)
        r = answer(cmd, data_in);
    if (r.kind == Reply::Data)
        data_in = r.data;
    return r;
}

namespace {

// Fixed-format sense as a device returns it: 18 bytes.
std::array<std::uint8_t, 18> fixed_sense(const Reply& r) {
    std::array<std::uint8_t, 18> sense{};
    sense[0] = 0x70;  // current error, fixed format
    sense[2] = r.sense2;
    // Additional length: 10 bytes follow the first 8, which makes the 18 of the array. sg_io()
    // computes the length to copy from this byte.
    sense[7] = 10;
    sense[12] = r.asc;
    sense[13] = r.ascq;
    return sense;
}

}  // namespace

// Nodes that do not take SCSI pass both SCSI requests on to other_ioctl(), like any unknown
// request. SCSI_IOCTL_SEND_COMMAND uses one block for both ways: two native 32-bit lengths, then
// the CDB and the data-out at p + 8, which the reply overwrites.
int ScsiDevice::ioctl(unsigned long request, void* arg) {
    if (request == SG_IO && takes_scsi()) {
        if (sg_io_refusal != 0) {
            errno = sg_io_refusal;
            return -1;
        }
        return sg_io(static_cast<sg_io_hdr_t*>(arg));
    }
    if (request != SCSI_IOCTL_SEND_COMMAND || !takes_scsi())
        return other_ioctl(request, arg);
    auto* p = static_cast<std::uint8_t*>(arg);
    ScsiCommand cmd;
    // The lengths are named from the device's side: inlen bytes go to it, outlen bytes come from
    // it. Exactly one page is still accepted for either.
    cmd.inlen = get_u32(p);
    cmd.outlen = get_u32(p + 4);
    if (cmd.inlen > kPage || cmd.outlen > kPage) {
        errno = EINVAL;
        return -1;
    }
    const int len = command_size(p[8]);
    // This interface carries no CDB length, so the opcode decides it, and with it where the
    // data-out begins: an INQUIRY has its data at p + 14, an ATA pass-through(16) at p + 24. Both
    // parts are copied now because the reply lands on the same bytes.
    cmd.cdb.assign(p + 8, p + 8 + len);
    cmd.data_out.assign(p + 8 + len, p + 8 + len + cmd.inlen);
    std::vector<std::uint8_t> data_in;
    Reply r = take(cmd, data_in);

    switch (r.kind) {
    case Reply::IoctlError:
        errno = r.err;
        return -1;
    case Reply::Check: {
        // The 16 bytes still include the additional sense code and its qualifier, at 12 and 13.
        // The SCSI status becomes the ioctl's return value, so this is not a -1 with errno.
        std::memcpy(p + 8, fixed_sense(r).data(), 16);  // the kernel passes back at most 16 bytes
        return kCheckCondition;
    }
    case Reply::Status:
        return r.status;  // no sense to copy back: the request stays as written
    case Reply::HostError:
        if (r.status != 0)
            return r.status;
        // The call then ends like a success: the caller gets return value 0 and a buffer holding
        // its own data-out, or zeros, instead of device data.
        data_in.clear();  // nothing came; the ioctl sees only the status byte, 0
        break;
    case Reply::Normal:
    case Reply::Data:
        break;
    }
    // The kernel's bounce buffer holds the data-out, and the device's data-in over it.
    std::vector<std::uint8_t> buf(std::max(cmd.inlen, cmd.outlen), 0);
    // The order matters, as device data must win. With inlen 4, outlen 8 and 2 bytes from the
    // device, the caller sees those 2, then bytes 2 and 3 of its own data-out, then 4 zeros.
    std::copy(cmd.data_out.begin(), cmd.data_out.end(), buf.begin());
    std::copy_n(data_in.begin(), std::min<std::size_t>(data_in.size(), cmd.outlen), buf.begin());
    if (cmd.outlen > 0)
        std::memcpy(p + 8, buf.data(), cmd.outlen);
    return 0;
}

// The block layer's SG_IO on a SCSI disk node: the header is checked, the CDB is
// cmd_len bytes, data moves in the one direction given, and the outcome comes
// back in the header. Sense reaches sbp only when it is valid: 8 bytes plus its
// additional length, at most mx_sb_len.
int ScsiDevice::sg_io(sg_io_hdr_t* h) {
    // Larger requests fail with EIO rather than EINVAL, and like the other header checks this
    // happens before the command is logged.
    constexpr unsigned kMaxTransfer = 512 * 1024;  // the queue's largest request
    constexpr std::uint8_t kDriverSense = 0x08;
    if (h->interface_id != 'S') {
        errno = EINVAL;
        return -1;
    }
    if (h->dxfer_len > kMaxTransfer) {
        errno = EIO;
        return -1;
    }
    // The direction matters only when there is data to move; a zero length is accepted with any
    // value here.
    if (h->dxfer_len > 0 && h->dxfer_direction != SG_DXFER_TO_DEV && h->dxfer_direction != SG_DXFER_FROM_DEV &&
        h->dxfer_direction != SG_DXFER_TO_FROM_DEV) {
        errno = EINVAL;
        return -1;
    }
    if (h->cmd_len == 0 || h->cmd_len > 32 || h->iovec_count != 0) {
        errno = EINVAL;
        return -1;
    }
    ScsiCommand cmd;
    cmd.via = ScsiVia::SgIo;
    cmd.direction = h->dxfer_direction;
    cmd.timeout_ms = h->timeout;
    cmd.cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
    auto* buf = static_cast<std::uint8_t*>(h->dxferp);
    // Just one of inlen and outlen is set. SG_DXFER_TO_FROM_DEV takes the second branch and counts
    // as a read, so the buffer's contents are not sent to the device.
    if (h->dxfer_len > 0 && h->dxfer_direction == SG_DXFER_TO_DEV) {
        cmd.inlen = h->dxfer_len;
        cmd.data_out.assign(buf, buf + h->dxfer_len);
    } else if (h->dxfer_len > 0) {
        cmd.outlen = h->dxfer_len;
    }
    std::vector<std::uint8_t> data_in;
    Reply r = take(cmd, data_in);

    h->msg_status = 0;
    h->host_status = 0;
    h->driver_status = 0;
    h->sb_len_wr = 0;
    // Assumes that nothing was transferred; the success case below corrects it. After a check
    // condition or a host error resid therefore still equals dxfer_len.
    h->resid = static_cast<int>(h->dxfer_len);
    h->duration = 1;
    switch (r.kind) {
    case Reply::IoctlError:
        errno = r.err;
        return -1;
    case Reply::Check: {
        const auto sense = fixed_sense(r);
        h->status = kCheckCondition;
        // The smallest of the caller's room, the sense built and the length it declares (8 + 10).
        // With mx_sb_len 32 that is 18 bytes, with 16 it is 16. A null sbp gets nothing and
        // sb_len_wr stays 0.
        const std::size_t len = std::min<std::size_t>({h->mx_sb_len, sense.size(), 8u + sense[7]});
        if (h->sbp != nullptr && len > 0)
            std::memcpy(h->sbp, sense.data(), len);
        h->sb_len_wr = static_cast<unsigned char>(h->sbp != nullptr ? len : 0);
        break;
    }
    case Reply::Status:
        h->status = r.status;
        break;
    case Reply::HostError:
        h->status = r.status;
        h->host_status = r.host;
        break;
    case Reply::Normal:
    case Reply::Data: {
        h->status = 0;
        if (cmd.outlen > 0) {
            const std::size_t n = std::min<std::size_t>(data_in.size(), cmd.outlen);
            std::copy_n(data_in.begin(), n, buf);  // bytes the device did not send stay as they were
            // Tells the caller how much is missing: 96 bytes asked for and 36 sent leave a resid
            // of 60. Data beyond outlen is dropped and gives 0.
            h->resid = static_cast<int>(cmd.outlen - n);
        } else {
            h->resid = 0;
        }
        break;
    }
    }
    // Derived only after the switch has settled status: a check condition, 0x02, gives a masked
    // status of 1. A non-zero value in any of the three status fields makes info report
    // SG_INFO_CHECK, while the ioctl itself still returns 0.
    h->masked_status = static_cast<unsigned char>((h->status >> 1) & 0x7F);
    if (h->status == kCheckCondition)
        h->driver_status = kDriverSense;
    h->info = (h->masked_status != 0 || h->host_status != 0 || h->driver_status != 0) ? SG_INFO_CHECK : SG_INFO_OK;
    return 0;
}

std::vector<std::uint8_t> inquiry_data(const ScsiSpec& desc) {
    std::vector<std::uint8_t> d(96, 0);
    d[0] = static_cast<std::uint8_t>(desc.qualifier << 5 | (desc.type & 0x1F));
    d[2] = 0x05;  // SPC-3
    d[3] = 0x02;  // response data format
    put_field(&d[8], 8, desc.vendor, ' ');
    put_field(&d[16], 16, desc.product, ' ');
    put_field(&d[32], 4, desc.revision, ' ');
    put_field(&d[36], 20, desc.serial, 0);
    // Cuts the data or extends it with zeros to the length the spec asks for; a negative length
    // gives no data at all.
    d.resize(static_cast<std::size_t>(std::max(desc.inquiry_length, 0)));
    // The additional length counts the bytes after byte 4, so it is set after the resize: 96 bytes
    // give 91, 36 give 31. Shorter data of up to 4 bytes has no such field.
    if (d.size() > 4)
        d[4] = static_cast<std::uint8_t>(d.size() - 5);
    return d;
}

// Returns the page with its 4-byte header, or an empty vector for a page the disk lacks, which
// disk_answer() turns into a check condition. A page that exists without content still has its
// header and is not empty: 0x83 without designators is 4 bytes long.
std::vector<std::uint8_t> vpd_page_data(const ScsiSpec& desc, std::uint8_t page) {
    std::vector<std::uint8_t> body;
    switch (page) {
    case 0x00:
        // The list is in ascending order and must agree with the cases below: 0x80 and 0x89 are
        // listed under the same conditions on which they are served.
        body = {0x00};
        if (!desc.unit_serial.empty())
            body.push_back(0x80);
        body.push_back(0x83);
        if (desc.ata_vpd)
            body.push_back(0x89);
        break;
    case 0x89:
        if (!desc.ata_vpd)
            return {};
        body.assign(0x238, 0);  // the page's fixed length; its contents are not read
        break;
    case 0x80:
        if (desc.unit_serial.empty())
            return {};
        body.assign(desc.unit_serial.begin(), desc.unit_serial.end());
        break;
    case 0x83:
        for (const ScsiDesignator& d : desc.designators) {
            body.push_back(d.code_set);
            body.push_back(static_cast<std::uint8_t>(d.association << 4 | d.type));
            body.push_back(0);
            // One byte holds the length, so a designator's value must stay below 256 bytes.
            body.push_back(static_cast<std::uint8_t>(d.value.size()));
            body.insert(body.end(), d.value.begin(), d.value.end());
        }
        break;
    default:
        return {};
    }
    // The length is big-endian and leaves out the header: page 0x89 has a body of 0x238 bytes, so
    // bytes 2 and 3 are 0x02 and 0x38 and the whole page is 572 bytes.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(desc.qualifier << 5 | (desc.type & 0x1F)), page,
                                static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

std::shared_ptr<ScsiDisk> ScsiDisk::make(ScsiSpec desc) { return std::make_shared<ScsiDisk>(std::move(desc)); }

// The disk's contents are computed from the position, so a test can check any read without stored
// data. The first term repeats every 256 bytes, and the other two tell sectors apart: offset 0
// gives 0, offset 512 gives 7, and offset 131072, where the sector term has wrapped round to 0,
// gives 1.
std::uint8_t ScsiDisk::byte_at(std::uint64_t offset) {
    return static_cast<std::uint8_t>(offset * 31 + (offset >> 9) * 7 + (offset >> 17));
}

Reply ScsiDisk::answer(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) {
    return disk_answer(desc, cmd, data_in);
}

// Takes the spec by reference because START STOP UNIT changes it, and later commands must see the
// new state. The data may be longer than the caller's buffer for some commands; the ioctls cap
// what they copy.
Reply ScsiDisk::disk_answer(ScsiSpec& desc, const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) {
    const auto& c = cmd.cdb;
    switch (cmd.opcode()) {
    case 0x12: {  // INQUIRY
        // A page without EVPD, a page the disk lacks, or EVPD at all on a disk
        // without vital product data: INVALID FIELD IN CDB.
        const bool evpd = c[1] & 0x01;
        auto inq = evpd && desc.vpd ? vpd_page_data(desc, c[2]) : inquiry_data(desc);
        if ((evpd && inq.empty()) || (evpd && !desc.vpd) || (!evpd && c[2] != 0))
            return Reply::check(kSenseIllegalRequest, 0x24);
        std::size_t alloc = static_cast<std::size_t>(c[3] << 8 | c[4]);
        // Cut to the allocation length without an error: asking for 36 of 96 bytes returns 36, and
        // the length byte inside still describes the full data.
        data_in.assign(inq.begin(), inq.begin() + static_cast<long>(std::min(alloc, inq.size())));
        return {};
    }
    case 0x1A: {  // MODE SENSE(6): only the informational exceptions page, current values
        if ((c[2] & 0x3F) != 0x1C || (c[2] >> 6) != 0 || c[3] != 0 || !desc.ie_flags)
            return Reply::check(kSenseIllegalRequest, 0x24);
        std::vector<std::uint8_t> mode{0, 0, 0, 0};  // header; no block descriptor when DBD is set
        if ((c[1] & 0x08) == 0) {
            mode[3] = 8;
            mode.resize(12, 0);
            put_be32(&mode[4], static_cast<std::uint32_t>(std::min<std::uint64_t>(desc.blocks, 0xFFFFFFFF)));
            put_be32(&mode[8], desc.block_size);
        }
        const std::uint8_t page[12] = {0x1C, 0x0A, *desc.ie_flags, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
        mode.insert(mode.end(), page, page + 12);
        // The length byte does not count itself and is set before the data is cut to c[4]. With
        // DBD the reply is 4 + 12 = 16 bytes and the byte is 15; with the block descriptor it is
        // 24 bytes and 23.
        mode[0] = static_cast<std::uint8_t>(mode.size() - 1);
        data_in.assign(mode.begin(), mode.begin() + static_cast<long>(std::min<std::size_t>(c[4], mode.size())));
        return {};
    }
    case 0x00:  // TEST UNIT READY
        if (desc.stopped)
            return Reply::check(kSenseNotReady, 0x04, 0x02);
        return {};
    case 0x1B:  // START STOP UNIT
        // Bit 0 is the start bit: clear spins the disk down, set spins it up. While stopped, TEST
        // UNIT READY and the reads fail; INQUIRY and the capacity commands still answer.
        desc.stopped = (c[4] & 0x01) == 0;
        return {};
    case 0x25: {  // READ CAPACITY(10)
        data_in.resize(8);
        // The address of the last block, not the count: 1000 blocks give 999. A disk too large for
        // 32 bits gives 0xFFFFFFFF, which sends the reader to READ CAPACITY(16). Zero blocks give
        // 0 instead of wrapping round.
        std::uint64_t last = desc.blocks ? std::min<std::uint64_t>(desc.blocks - 1, 0xFFFFFFFF) : 0;
        put_be32(&data_in[0], static_cast<std::uint32_t>(last));
        put_be32(&data_in[4], desc.block_size);
        return {};
    }
    case 0x9E: {  // SERVICE ACTION IN(16): only READ CAPACITY(16)
        if ((c[1] & 0x1F) != 0x10)
            return Reply::check(kSenseIllegalRequest, 0x24);
        std::array<std::uint8_t, 32> cap{};  // no protection, one logical block per physical
        put_be64(&cap[0], desc.blocks ? desc.blocks - 1 : 0);
        put_be32(&cap[8], desc.block_size);
        const std::size_t alloc = get_be32(&c[10]);
        data_in.assign(cap.begin(), cap.begin() + static_cast<long>(std::min(alloc, cap.size())));
        return {};
    }
    case 0x08:    // READ(6)
    case 0x28: {  // READ(10)
        std::uint64_t lba, count;
        // A count of 0 means 256 blocks in READ(6) but no blocks in READ(10). READ(6) has a 21-bit
        // address, hence the mask on c[1].
        if (cmd.opcode() == 0x08) {
            lba = static_cast<std::uint64_t>(c[1] & 0x1F) << 16 | c[2] << 8 | c[3];
            count = c[4] ? c[4] : 256;
        } else {
            lba = get_be32(&c[2]);
            count = static_cast<std::uint64_t>(c[7] << 8 | c[8]);
        }
        if (desc.stopped)
            return Reply::check(kSenseNotReady, 0x04, 0x02);
        // The end may equal the capacity: on 100 blocks, LBA 99 with count 1 passes and count 2
        // fails. The 64-bit sum cannot wrap with these field widths.
        if (lba + count > desc.blocks)
            return Reply::check(kSenseIllegalRequest, 0x21);
        std::uint64_t bytes = std::min<std::uint64_t>(count * desc.block_size, cmd.outlen);
        data_in.resize(bytes);
        const std::uint64_t base = lba * desc.block_size;
        for (std::uint64_t i = 0; i < bytes; i++)
            data_in[i] = byte_at(base + i);
        return {};
    }
    default:
        return Reply::check(kSenseIllegalRequest, 0x20);  // invalid command operation code
    }
}

// ---------------------------------------------------------------- 3ware

namespace {

// The logical unit at /dev/sdX: a SCSI disk whose vendor command 0x80 reaches the ports.
class TwareScsiNode final : public ScsiDevice {
public:
    explicit TwareScsiNode(std::shared_ptr<TwareController> ctl) : ctl_(std::move(ctl)) {
        unit_.vendor = "3ware";
        unit_.product = ctl_->desc.product;
        unit_.revision = "FE9X";
        unit_.serial = "";
    }

protected:
    Reply answer(const ScsiCommand& cmd, std::vector<std::uint8_t>& data_in) override {
        if (cmd.opcode() != 0x80)
            return ScsiDisk::disk_answer(unit_, cmd, data_in);
        if (ctl_->desc.refuse)
            return Reply::ioctl_error(EIO);
        // data-out: request code 0x1E (ATA pass-through), six bytes, then the packet.
        if (cmd.data_out.size() < 7 + 20 || cmd.data_out[0] != 0x1E)
            return Reply::check(kSenseIllegalRequest, 0x24);
        // Rebuilds the ioctl's block, lengths first, then CDB and data-out, so that the
        // controller's log holds the request in the form the caller passed.
        std::vector<std::uint8_t> request(8);
        put_u32(&request[0], cmd.inlen);
        put_u32(&request[4], cmd.outlen);
        request.insert(request.end(), cmd.cdb.begin(), cmd.cdb.end());
        request.insert(request.end(), cmd.data_out.begin(), cmd.data_out.end());
        // run() writes its status into this local copy, which is not returned. A command that
        // fails at the port thus shows up here as a successful one with 512 zero bytes.
        std::array<std::uint8_t, 20> packet;
        std::copy_n(cmd.data_out.begin() + 7, 20, packet.begin());
        data_in.assign(kIdSize, 0);
        ctl_->run(TwVia::Sd, std::move(request), packet.data(), data_in.data());
        return {};
    }

private:
    std::shared_ptr<TwareController> ctl_;
    ScsiSpec unit_;
};

// /dev/tweN or /dev/twaN.
class TwareCharNode final : public Node {
public:
    explicit TwareCharNode(std::shared_ptr<TwareController> ctl) : ctl_(std::move(ctl)) {}

    int ioctl(unsigned long request, void* arg) override {
        auto* b = static_cast<std::uint8_t*>(arg);
        // Each family knows only its own request code; the other family's gets ENOTTY like any
        // unknown one.
        const bool twe = ctl_->desc.family == TwareFamily::Twe;
        // Where each driver keeps the buffer length, the packet and the data.
        std::size_t length_at, packet_at, data_at;
        if (twe && request == kTwCmdPacketWithData) {
            length_at = 0, packet_at = 512, data_at = 1024;
        } else if (!twe && request == kTwIoctlFirmwarePassThrough) {
            length_at = 20, packet_at = 640, data_at = 1536;
        } else {
            errno = ENOTTY;
            return -1;
        }
        const std::uint32_t length = get_le32(b + length_at);
        if (length > 64 * 1024) {
            errno = EINVAL;
            return -1;
        }
        if (ctl_->desc.refuse) {
            errno = EIO;
            return -1;
        }
        // The driver hands the whole block back: the packet with its status, then the data.
        std::array<std::uint8_t, kIdSize> data{};
        // The block is copied for the log before run() changes the packet inside it. The caller's
        // block must span data_at + length bytes.
        ctl_->run(twe ? TwVia::Twe : TwVia::Twa, std::vector<std::uint8_t>(b, b + data_at + length),
                  b + packet_at, data.data());
        // At most one sector is written back: a length of 4096 changes the first 512 bytes and
        // leaves the rest, a length of 0 changes none. After a failed command these are zeros.
        std::memcpy(b + data_at, data.data(), std::min<std::size_t>(length, kIdSize));
        return 0;
    }

private:
    std::shared_ptr<TwareController> ctl_;
};

}  // namespace

// Controllers have to be owned by a shared_ptr, because scsi_node() and char_node() call
// shared_from_this(). The nodes keep the controller alive and share its spec and command log.
std::shared_ptr<TwareController> TwareController::make(TwareSpec desc) {
    return std::make_shared<TwareController>(std::move(desc));
}

std::shared_ptr<ScsiDevice> TwareController::scsi_node() {
    return std::make_shared<TwareScsiNode>(shared_from_this());
}

std::shared_ptr<Node> TwareController::char_node() { return std::make_shared<TwareCharNode>(shared_from_this()); }

dev_t TwareController::attach(SimMachine& m, int index) {
    const bool twe = desc.family == TwareFamily::Twe;
    dev_t dev = makedev(static_cast<unsigned>(char_major(m, twe ? "twe" : "twa", twe ? 252 : 253)),
                        static_cast<unsigned>(index));
    m.add_chardev(dev, char_node());
    return dev;
}

// The packet must have 20 bytes and data 512. Data is written only when an identify succeeds, so
// callers pass a zeroed buffer.
void TwareController::run(TwVia via, std::vector<std::uint8_t> request, std::uint8_t* packet, std::uint8_t* data) {
    TwCommand rec{via, std::move(request), {}};
    // Logged as received, before the status bytes below overwrite parts of the packet; unsupported
    // commands are logged as well.
    std::copy_n(packet, 20, rec.packet.begin());
    commands.push_back(std::move(rec));

    constexpr int kStatusAt = 4, kCommandAt = 19;
    if ((packet[0] & 0x1F) != 0x11) {  // only the ATA pass-through is simulated
        packet[kStatusAt] = 0xFF;
        return;
    }
    auto unit = desc.units.find(packet[3] & 0x0F);
    if (unit == desc.units.end()) {
        packet[kStatusAt] = desc.empty_status;
        packet[kCommandAt] = kAtaAborted;
        return;
    }
    const AtaSpec& disk = unit->second;
    // Byte 19 carries the ATA command in and the ATA status out, so it is read before it is
    // replaced.
    const std::uint8_t command = packet[kCommandAt];
    packet[kStatusAt] = desc.status;
    if ((command == kIdentifyDevice && !disk.packet) || (command == kIdentifyPacketDevice && disk.packet)) {
        auto id = identify_data(disk);
        std::memcpy(data, id.data(), kIdSize);
        packet[kCommandAt] = disk.status;
    } else {
        packet[kCommandAt] = kAtaAborted;
    }
}

// ---------------------------------------------------------------- others

int RefusingNode::ioctl(unsigned long, void*) {
    calls++;
    errno = err_;
    return -1;
}

// Looks the driver up in the machine's /proc/devices text and registers it when it is not there.
// The text itself is edited, so a second call with the same name finds the line and returns the
// same number.
int char_major(SimMachine& m, const std::string& name, int major_if_missing) {
    if (!m.proc_devices)
        return 254;
    std::string& text = *m.proc_devices;
    std::istringstream in(text);
    std::string line;
    bool in_chars = false;
    while (std::getline(in, line)) {
        if (line == "Character devices:") {
            in_chars = true;
            continue;
        }
        // A blank line ends the character section, so a block driver of the same name does not
        // match.
        if (line.empty())
            in_chars = false;
        std::istringstream words(line);
        int major;
        std::string n;
        if (in_chars && (words >> major >> n) && n == name)
            return major;
    }
    // Add the line at the end of the character section.
    std::string entry = (major_if_missing < 100 ? " " : "") + std::to_string(major_if_missing) + " " + name + "\n";
    // The blank line after the section shows as two newlines; inserting at at + 1 puts the entry
    // after the last character line and before the blank one. Without a blank line the entry goes
    // to the end of the text.
    std::size_t at = text.find("\n\n");
    if (at == std::string::npos)
        text += entry;
    else
        text.insert(at + 1, entry);
    return major_if_missing;
}

// Makes log lines comparable across source edits by replacing the source line number: "a.cpp:12(f)
// x" becomes "a.cpp:N(f) x". One trailing newline is dropped.
std::vector<std::string> logged(const SimMachine& m) {
    std::vector<std::string> out;
    for (const auto& r : m.syslog_lines) {
        std::string t = r.text;
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        std::size_t colon = t.find(':');
        std::size_t paren = t.find('(', colon);
        // Only digits, and at least one, may stand between the first colon and the next
        // parenthesis; "error: failed (5)" stays as it is.
        if (colon != std::string::npos && paren != std::string::npos && paren > colon + 1 &&
            t.find_first_not_of("0123456789", colon + 1) == paren)
            t.replace(colon + 1, paren - colon - 1, "N");
        out.push_back(t);
    }
    return out;
}

}  // namespace sim
