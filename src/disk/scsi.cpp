/*
 * Opens a SCSI disk, reads blocks or byte ranges from it, and judges whether smartd could watch
 * its SMART. scsiopen runs INQUIRY, spin-up and READ CAPACITY in that order, each of which can
 * reject the disk, and then collects an identity, which cannot. These stages fill the SCSIDisk
 * record that the later calls share: block size, mask and shift drive scsiread and scsireadbytes,
 * while the vendor text and ata_vpd steer scsi_smart between ATA pass-through and the mode page.
 * The parsers that take spans work on answers already received and need no device.
 */
#include "disk/scsi.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "transport/scsilow.h"
#include "util/log.h"
#include "util/util.h"

namespace {

constexpr char kModule[] = "scsi";

constexpr std::array<std::uint8_t, 6> kInquiry{0x12, 0x00, 0x00, 0x00, 0xFF, 0x00};
constexpr std::array<std::uint8_t, 6> kTestUnitReady{};
constexpr std::array<std::uint8_t, 6> kStartUnit{0x1B, 0x00, 0x00, 0x00, 0x01, 0x00};  // START, not IMMED
constexpr std::array<std::uint8_t, 10> kReadCapacity10{0x25};
constexpr int kRc16AnswerLen = 32;
// SERVICE ACTION IN(16), service action READ CAPACITY(16), allocation length in bytes 10-13.
constexpr std::array<std::uint8_t, 16> kReadCapacity16{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kRc16AnswerLen};
constexpr std::uint8_t kRead6 = 0x08;
constexpr std::uint8_t kRead10 = 0x28;

// INQUIRY with EVPD for one page; a one-byte allocation length, which every
// device takes.
constexpr int kVpdLen = 255;
constexpr std::array<std::uint8_t, 6> vpd_inquiry(std::uint8_t page) { return {0x12, 0x01, page, 0x00, kVpdLen, 0x00}; }
constexpr int kVpdHeader = 4;  // device type, page code, page length (2 bytes)
constexpr int kDesignatorHeader = 4;

// MODE SENSE(6) of the informational exceptions page, current values, no block
// descriptors.
constexpr std::uint8_t kIePage = 0x1C;
constexpr int kModeLen = 252;
constexpr std::array<std::uint8_t, 6> kModeSenseIe{0x1A, 0x08, kIePage, 0x00, kModeLen, 0x00};
constexpr std::uint8_t kDexcpt = 0x08;
constexpr std::uint8_t kVpdAtaInformation = 0x89;
// ATA PASS-THROUGH(16): PIO data-in (protocol 4), to the host, length in blocks
// in the count field; count 1; IDENTIFY DEVICE.
constexpr std::array<std::uint8_t, 16> kAtaIdentify{0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
constexpr int kIdentifyLen = 512;

constexpr int kAnswerLen = 256;
constexpr int kSenseLen = 256;
constexpr int kAttempts = 5;
constexpr std::uint8_t kNotReady = 0x02;
constexpr std::uint8_t kUnitAttention = 0x06;
constexpr std::uint32_t kMaxReadCount = 65535;

// INQUIRY text fields: offset and width.
struct TextField {
    int at;
    int len;
};
constexpr TextField kVendor{8, 8};
constexpr TextField kProduct{16, 16};
constexpr TextField kRevision{32, 4};
constexpr TextField kSerial{36, 20};

std::uint32_t get_be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint64_t get_be64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Sends a command without outgoing data; the CDB length comes from the array type. The return
// value and the SCSI status are separate results, and read_command and read_vpd test both before
// they use the data.
template <std::size_t N>
int send(SCSIDisk* d, const std::array<std::uint8_t, N>& cdb, std::uint8_t* in, int in_len, std::uint8_t* sense,
         int sense_len, std::int32_t* status = nullptr) {
    return d->lowdev->cmd.scsi(d->lowdev, cdb.data(), static_cast<std::int32_t>(N), nullptr, 0, in, in_len, sense,
                               sense_len, status);
}

char* text_of(const std::array<std::uint8_t, kAnswerLen>& answer, TextField f) {
    return printable_copy(&answer[static_cast<std::size_t>(f.at)], f.len);
}

// Fills the text fields and the type, and decides whether the disk is taken. The texts are stored
// before the offline and type tests, so a rejected record still has to free them.
bool stage_inquiry(SCSIDisk* d) {
    std::array<std::uint8_t, kAnswerLen> answer{};
    std::array<std::uint8_t, kSenseLen> sense{};
    send(d, kInquiry, answer.data(), kAnswerLen, nullptr, 0);  // not judged: it may carry a pending reset
    answer.fill(0);

    int attempt = 0;
    for (; attempt < kAttempts; attempt++) {
        std::int32_t status = 0;
        if (send(d, kInquiry, answer.data(), kAnswerLen, sense.data(), kSenseLen, &status) == 0 &&
            !scsi_status_unserved(status))
            break;
        LOGMSG("inquiry", LOG_ERROR_LEVEL, "%s: scsi inquiry command failed", d->path);
    }
    if (attempt == kAttempts)
        return false;

    d->vendor = text_of(answer, kVendor);
    d->product = text_of(answer, kProduct);
    d->revision = text_of(answer, kRevision);
    d->serial = text_of(answer, kSerial);

    if (inquiry_qualifier(answer) == 1) {
        LOGMSG("inquiry", LOG_ERROR_LEVEL, "%s: SCSI device OFFLINE", d->path);
        return false;
    }
    int type = inquiry_device_type(answer);
    d->type = type;
    if (scsi_type_probed(type))
        return true;
    if (type == 1)
        LOGMSG("inquiry", LOG_ERROR_LEVEL, "%s: Tapes not (yet) supported", d->path);
    else
        LOGMSG("inquiry", LOG_ERROR_LEVEL, "%s: SCSI device type 0x%x not supported", d->path, type);
    return false;
}

// Asks up to five times whether the unit is ready. A unit attention is used up by the command that
// reports it, so the loop simply asks again; not ready leads to one START UNIT, whose success ends
// the stage without another test; any other sense key counts as ready.
bool stage_spinup(SCSIDisk* d) {
    std::array<std::uint8_t, kSenseLen> sense{};
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        // Sense from an earlier round must not be read as this round's: zeros mean nothing was
        // reported, which passes as ready.
        sense.fill(0);
        std::int32_t status = 0;
        if (send(d, kTestUnitReady, nullptr, 0, sense.data(), kSenseLen, &status) != 0 ||
            scsi_status_unserved(status) || sense_byte2(sense) == kUnitAttention)
            continue;
        if (sense_byte2(sense) != kNotReady)
            return true;
        sense.fill(0);
        LOGMSG("spinup", LOG_INFO_LEVEL, "%s: spinning up disk", d->path);
        if (send(d, kStartUnit, nullptr, 0, sense.data(), kSenseLen) != 0) {
            LOGMSG("spinup", LOG_ERROR_LEVEL, "%s: SCSI START_STOP command failed", d->path);
            return false;
        }
        return true;
    }
    LOGMSG("spinup", LOG_ERROR_LEVEL, "%s: SCSI TEST_UNIT_READY command failed", d->path);
    return false;
}

// The disk is larger than READ CAPACITY(10) can tell: takes the size from
// READ CAPACITY(16) into rc when that answers sensibly.
bool read_capacity16(SCSIDisk* d, ReadCapacity10& rc) {
    std::array<std::uint8_t, kRc16AnswerLen> answer{};
    std::int32_t status = 0;
    if (send(d, kReadCapacity16, answer.data(), kRc16AnswerLen, nullptr, 0, &status) != 0 ||
        status != SCSI_STATUS_GOOD)
        return false;
    const ReadCapacity16 rc16 = parse_read_capacity16(answer);
    if (!read_capacity16_usable(rc16))
        return false;
    // rc is written only here, after the checks, so on failure the caller keeps the READ
    // CAPACITY(10) values.
    rc = {rc16.last_lba + 1, rc16.bsize};
    return true;
}

bool stage_readcapacity(SCSIDisk* d) {
    std::array<std::uint8_t, 8> answer{};
    if (send(d, kReadCapacity10, answer.data(), static_cast<int>(answer.size()), nullptr, 0) != 0) {
        LOGMSG("readcapacity", LOG_ERROR_LEVEL, "%s: SCSI READ_CAPACITY command failed", d->path);
        return false;
    }
    ReadCapacity10 rc = parse_read_capacity10(answer);
    // A last block address at the 32-bit limit means the real size may be larger. A failed second
    // query is logged but does not reject the disk, which then keeps the smaller size.
    if (rc.nblocks - 1 == kRc10LastLbaLimit && !read_capacity16(d, rc)) {
        LOGMSG("readcapacity", LOG_ERROR_LEVEL,
               "%s: READ CAPACITY(16) failed or answered nonsense, size kept at 4294967296 blocks", d->path);
    }
    d->nblocks = rc.nblocks;
    d->bsize = rc.bsize;
    // These serve scsireadbytes: with 512-byte blocks the mask is 511 and the shift 9, so offset
    // 1000 splits into block 1 and 488 bytes.
    d->bmask = static_cast<std::uint64_t>(rc.bsize) - 1;
    d->bshift = block_shift(rc.bsize);
    // block_shift rounds down, so 520 gives 9 and 1 << 9 = 512 differs; a block size of 0 gives
    // shift 0, and 1 differs as well. Both are rejected, so the mask arithmetic can rely on a
    // power of 2.
    if ((std::uint64_t{1} << d->bshift) != d->bsize) {
        LOGMSG("readcapacity", LOG_ERROR_LEVEL, "%s: bsize of %d is not a power of 2", d->path,
               static_cast<int>(d->bsize));
        return false;
    }
    d->capacity = static_cast<std::uint64_t>(d->bsize) * d->nblocks;
    return true;
}

// One page of vital product data into answer; false, quietly, when the disk
// refuses it or answers with another page.
bool read_vpd(SCSIDisk* d, std::uint8_t page, std::array<std::uint8_t, kVpdLen>& answer) {
    answer.fill(0);
    std::int32_t status = 0;
    return send(d, vpd_inquiry(page), answer.data(), kVpdLen, nullptr, 0, &status) == 0 &&
           status == SCSI_STATUS_GOOD && answer[1] == page;
}

// What tells the disk from its twins: never fails the probe, logs nothing.
void stage_identity(SCSIDisk* d) {
    std::array<std::uint8_t, kVpdLen> pages{};
    std::array<std::uint8_t, kVpdLen> answer{};
    std::string serial, designator;
    if (read_vpd(d, kVpdSupportedPages, pages)) {
        if (vpd_page_listed(pages, kVpdUnitSerial) && read_vpd(d, kVpdUnitSerial, answer))
            serial = vpd_unit_serial(answer);
        if (vpd_page_listed(pages, kVpdDeviceId) && read_vpd(d, kVpdDeviceId, answer))
            designator = vpd_designator(answer);
        d->ata_vpd = vpd_page_listed(pages, kVpdAtaInformation);
    }
    d->unique_id = xstrdup(scsi_unique_id(serial, designator).c_str());
}

// The page's bytes after its header, as far as both its length and the answer go.
std::span<const std::uint8_t> vpd_body(std::span<const std::uint8_t> answer, std::uint8_t page) {
    if (answer.size() < kVpdHeader || answer[1] != page)
        return {};
    const std::size_t length = static_cast<std::size_t>(answer[2]) << 8 | answer[3];
    return answer.subspan(kVpdHeader, std::min(length, answer.size() - kVpdHeader));
}

// Device text: up to a NUL, blanks around it cut; hex when a byte is not printable.
std::string vpd_text(std::span<const std::uint8_t> bytes) {
    // The cut at the NUL comes first, so that blanks before it become trailing ones and go too.
    // Blanks alone leave an empty span, which passes the printable test and gives an empty string
    // rather than hex.
    const auto nul = std::find(bytes.begin(), bytes.end(), 0);
    bytes = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
    while (!bytes.empty() && bytes.front() == ' ')
        bytes = bytes.subspan(1);
    while (!bytes.empty() && bytes.back() == ' ')
        bytes = bytes.first(bytes.size() - 1);
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }))
        return std::string(bytes.begin(), bytes.end());
    return hex_text(bytes);
}

// One READ that fits the pass-through. A completion with an error status delivered
// no data, so it counts as a failure too.
bool read_command(SCSIDisk* d, std::uint8_t* out, std::uint32_t block, std::uint32_t count) {
    std::int32_t status = 0;
    const int len = static_cast<int>(count * d->bsize);
    int r;
    // READ(6) has a 21-bit address and a one-byte count in which 0 means 256 blocks; count is at
    // least 1 here, so that case does not arise. Block 0x123456 goes out as bytes 12 34 56.
    // Anything larger takes READ(10).
    if (block <= 0x1FFFFF && count <= 255) {
        std::array<std::uint8_t, 6> cdb{kRead6, static_cast<std::uint8_t>(block >> 16 & 0x1F),
                                        static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block),
                                        static_cast<std::uint8_t>(count), 0};
        r = send(d, cdb, out, len, nullptr, 0, &status);
    } else {
        std::array<std::uint8_t, 10> cdb{kRead10};
        put_be32(&cdb[2], block);
        cdb[7] = static_cast<std::uint8_t>(count >> 8);
        cdb[8] = static_cast<std::uint8_t>(count);
        r = send(d, cdb, out, len, nullptr, 0, &status);
    }
    return r == 0 && status == 0;
}

}  // namespace

int inquiry_qualifier(std::span<const std::uint8_t> inquiry) { return inquiry[0] >> 5; }

int inquiry_device_type(std::span<const std::uint8_t> inquiry) { return inquiry[0] & 0x1F; }

// 0xB1 has bits 0, 4, 5 and 7 set, so these four types are accepted: disk, write-once, CD/DVD and
// optical memory. The range tests come first because shifting by a negative or too large amount is
// undefined.
bool scsi_type_probed(int type) { return type >= 0 && type < 8 && (0xB1 & (1 << type)) != 0; }

std::uint8_t sense_byte2(std::span<const std::uint8_t> sense) { return sense[2]; }

bool scsi_status_unserved(std::int32_t status) {
    switch (status & 0xFF) {
    case SCSI_STATUS_BUSY:
    case SCSI_STATUS_RESERVATION_CONFLICT:
    case SCSI_STATUS_TASK_SET_FULL:
        return true;
    default:
        return false;
    }
}

// The answer holds the last block address, so 1 is added, in 64 bits: 0xFFFFFFFF becomes
// 4294967296 instead of wrapping to 0.
ReadCapacity10 parse_read_capacity10(std::span<const std::uint8_t, 8> answer) {
    return {static_cast<std::uint64_t>(get_be32(&answer[0])) + 1, get_be32(&answer[4])};
}

ReadCapacity16 parse_read_capacity16(std::span<const std::uint8_t, 32> answer) {
    return {get_be64(&answer[0]), get_be32(&answer[8])};
}

bool read_capacity16_usable(const ReadCapacity16& rc) {
    // A power of 2 has one bit set, so bsize & (bsize - 1) is 0: 4096 & 4095 passes, 520 & 519 =
    // 512 does not. A last address below the limit would contradict READ CAPACITY(10), which sent
    // the caller here.
    if (rc.bsize == 0 || (rc.bsize & (rc.bsize - 1)) != 0 || rc.last_lba < kRc10LastLbaLimit)
        return false;
    // last_lba + 1 blocks of bsize bytes must count in 64 bits.
    return rc.last_lba < std::numeric_limits<std::uint64_t>::max() / rc.bsize;
}

bool vpd_page_listed(std::span<const std::uint8_t> answer, std::uint8_t page) {
    const auto list = vpd_body(answer, kVpdSupportedPages);
    if (list.empty() || list[0] != kVpdSupportedPages)
        return false;
    // Page codes must rise, so the walk ends at the first one that does not: in 00 80 83 00 the
    // final 00 is taken as filler, not as an entry.
    for (std::size_t i = 1; i < list.size() && list[i] > list[i - 1]; i++)
        if (list[i] == page)
            return true;
    return page == kVpdSupportedPages;
}

std::string vpd_unit_serial(std::span<const std::uint8_t> answer) {
    return vpd_text(vpd_body(answer, kVpdUnitSerial));
}

// Picks the preferred id of the logical unit. The outer loop goes by preference and the inner one
// walks the page anew for each kind, so a naa id wins even when it comes after an eui64 one.
std::string vpd_designator(std::span<const std::uint8_t> answer) {
    struct Kind {
        std::uint8_t type;
        const char* name;
        bool text;
    };
    static constexpr Kind kKinds[] = {{0x3, "naa", false}, {0x2, "eui64", false}, {0xA, "uuid", false},
                                      {0x8, "name", true}};
    constexpr std::uint8_t kLogicalUnit = 0;
    const auto body = vpd_body(answer, kVpdDeviceId);
    for (const Kind& kind : kKinds) {
        for (std::size_t at = 0; at + kDesignatorHeader <= body.size();) {
            const std::size_t length = body[at + 3];
            if (at + kDesignatorHeader + length > body.size())
                break;
            const auto value = body.subspan(at + kDesignatorHeader, length);
            // Byte 1 holds the association in bits 5-4 and the type in bits 3-0. 0x03 is a naa id
            // of the unit; 0x13 is one of a target port, which names the port rather than the disk
            // and is passed over.
            const std::uint8_t association = body[at + 1] >> 4 & 0x03;
            if ((body[at + 1] & 0x0F) == kind.type && association == kLogicalUnit && !value.empty()) {
                std::string v = kind.text ? vpd_text(value) : hex_text(value);
                if (!v.empty())
                    return std::string(kind.name) + "=" + v;
            }
            at += kDesignatorHeader + length;
        }
    }
    return "";
}

std::string scsi_unique_id(const std::string& serial, const std::string& designator) {
    std::string id = serial.empty() ? "" : "serial=" + serial;
    if (!id.empty() && !designator.empty())
        id += " ";
    return id + designator;
}

std::int64_t block_shift(std::uint32_t bsize) {
    std::int64_t shift = 0;
    for (; bsize > 1; bsize >>= 1)
        shift++;
    return shift;
}

// Also runs on a record whose opening stopped early, such as before bounce was allocated. Fields
// not yet filled must be null by then, which free accepts.
void SCSIDisk_destroy(GObject* object) {
    auto* d = from_gobject<SCSIDisk>(object);
    if (d->lowdev)
        GObject_delete(as_gobject(d->lowdev));
    for (void* p : {static_cast<void*>(d->path), static_cast<void*>(d->vendor), static_cast<void*>(d->product),
                    static_cast<void*>(d->revision), static_cast<void*>(d->serial), static_cast<void*>(d->unique_id),
                    static_cast<void*>(d->bounce)})
        std::free(p);
}

SCSIDisk* scsiopen(const char* path) {
    LowDev* dev = SCSILOpen(path);
    if (dev == nullptr)
        return nullptr;
    auto* d = GObject_new_record<SCSIDisk>(SCSIDisk_destroy);
    d->lowdev = dev;
    d->path = xstrdup(path);
    if (!stage_inquiry(d) || !stage_spinup(d) || !stage_readcapacity(d)) {
        GObject_delete(as_gobject(d));
        return nullptr;
    }
    stage_identity(d);
    // scsireadbytes needs this buffer for partial blocks. There is one per disk, so two such reads
    // on the same disk must not overlap in time.
    d->bounce = static_cast<std::uint8_t*>(xalloc(kBounceSize));
    return d;
}

// Returns the capped count when all commands succeeded and 0 after a failure, even if earlier
// commands already filled part of the buffer. A caller that asks for more than 65535 blocks
// therefore gets fewer than it asked for.
std::uint32_t scsiread(SCSIDisk* d, void* buffer, std::uint32_t block, std::uint32_t count) {
    if (count > kMaxReadCount)
        count = kMaxReadCount;
    // The pass-through carries at most kScsiDataRoom bytes; larger reads go as several commands.
    if (d->bsize == 0 || d->bsize > static_cast<std::uint32_t>(kScsiDataRoom)) {
        LOGMSG("scsiread", LOG_ERROR_LEVEL, "%s: block size %u does not fit one command (%d bytes)", d->path,
               d->bsize, kScsiDataRoom);
        return 0;
    }
    const std::uint32_t per_command = static_cast<std::uint32_t>(kScsiDataRoom) / d->bsize;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t done = 0; done < count;) {
        std::uint32_t n = count - done < per_command ? count - done : per_command;
        std::uint32_t at = block + done;
        if (!read_command(d, out, at, n)) {
            LOGMSG("scsiread", LOG_ERROR_LEVEL, "%s: read of sector %d failed", d->path, static_cast<int>(at));
            return 0;
        }
        done += n;
        out += static_cast<std::size_t>(n) * d->bsize;
    }
    return count;
}

// Splits the range into a partial first block, whole blocks and a partial last one. Offset 1000,
// length 2000 with 512-byte blocks: block 1 gives 24 bytes from position 488, blocks 2 to 4 give
// 1536, and block 5 gives the remaining 440. Returns the bytes delivered, which is less than
// length after a read error.
std::int32_t scsireadbytes(SCSIDisk* d, std::uint64_t offset, void* buffer, std::int32_t length) {
    if (length <= 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::int64_t bsize = d->bsize;
    const std::uint64_t aligned = offset & ~d->bmask;
    const std::int64_t head = static_cast<std::int64_t>(offset - aligned);
    auto block = static_cast<std::uint32_t>(aligned >> d->bshift);
    std::int32_t total = 0;

    if (head != 0) {
        if (scsiread(d, d->bounce, block, 1) != 1)
            return 0;
        // The smaller of the two, because the range may end inside this same block; length is then
        // 0 and the steps below do nothing.
        auto n = static_cast<std::int32_t>(bsize - head < length ? bsize - head : length);
        std::memcpy(out, d->bounce + head, static_cast<std::size_t>(n));
        out += n;
        length -= n;
        total += n;
        block++;
    }
    while (length >= bsize) {
        // Whole blocks go straight into the caller's buffer, up to a bounce-sized chunk at a time;
        // a block larger than a chunk goes alone (and scsiread refuses what cannot be carried).
        auto blocks = static_cast<std::uint32_t>((length < kBounceSize ? length : kBounceSize) / bsize);
        if (blocks == 0)
            blocks = 1;
        auto chunk = static_cast<std::int32_t>(blocks * bsize);
        if (scsiread(d, out, block, blocks) != blocks)
            return total;
        block += blocks;
        out += chunk;
        length -= chunk;
        total += chunk;
    }
    if (length == 0)
        return total;
    if (scsiread(d, d->bounce, block, 1) != 1)
        return total;
    std::memcpy(out, d->bounce, static_cast<std::size_t>(length));
    return total + length;
}

std::uint64_t scsisize(const SCSIDisk* d) { return d->capacity; }

// Finds the informational exceptions page in a MODE SENSE(6) answer: 1 for SMART on, 0 for off, -1
// when the page is absent or the answer too short.
int ie_page_smart(std::span<const std::uint8_t> mode) {
    constexpr std::size_t kHeader = 4;
    if (mode.size() < kHeader)
        return -1;
    // Byte 0 counts the bytes after itself, so 15 stands for 16 in total; it is cut to the size of
    // the answer.
    const std::size_t length = std::min<std::size_t>(mode[0] + 1u, mode.size());
    for (std::size_t at = kHeader + mode[3]; at + 2 < length;) {
        const bool subpage = (mode[at] & 0x40) != 0;
        if (!subpage && (mode[at] & 0x3F) == kIePage)
            return (mode[at + 2] & kDexcpt) ? 0 : 1;
        // An ordinary page has a 2-byte header and a one-byte length, so length 0x12 moves on by
        // 20; the subpage format has a 4-byte header and a two-byte length.
        at += subpage ? 4u + (static_cast<std::size_t>(mode[at + 2]) << 8 | mode[at + 3]) : 2u + mode[at + 1];
    }
    return -1;
}

// SMART counts as supported by word 82 bit 0 and enabled by word 85 bit 0, provided words 83 and
// 87 carry the pattern 01 in bits 15-14 that marks these words as valid. enabled is never true
// without supported.
AtaSmart ata_identify_smart(std::span<const std::uint8_t, 512> id) {
    auto word = [&id](int n) {
        return static_cast<std::uint16_t>(id[static_cast<std::size_t>(2 * n)] |
                                          id[static_cast<std::size_t>(2 * n + 1)] << 8);
    };
    auto valid = [](std::uint16_t w) { return (w & 0xC000) == 0x4000; };
    const bool supported = valid(word(83)) && (word(82) & 1) != 0;
    return {supported, supported && valid(word(87)) && (word(85) & 1) != 0};
}

bool scsi_behind_ata(const SCSIDisk* d) {
    return d->ata_vpd || (d->vendor != nullptr && std::strncmp(d->vendor, "ATA     ", 8) == 0);
}

namespace {

// The sense key and additional sense code of a refusal, for the reason given.
std::string sense_text(const std::array<std::uint8_t, kSenseLen>& sense) {
    char text[64];
    // The lower seven bits are the response code. Codes 0x72 and 0x73 are the descriptor format
    // with key and ASC in bytes 1 to 3; 0x70 and 0x71 are the fixed format with the key in byte 2
    // and the ASC in 12 and 13. A zeroed buffer matches neither.
    if ((sense[0] & 0x7F) == 0x72 || (sense[0] & 0x7F) == 0x73)
        std::snprintf(text, sizeof text, "sense key 0x%x, ASC 0x%02x/0x%02x", sense[1] & 0x0F, sense[2], sense[3]);
    else if ((sense[0] & 0x7F) == 0x70 || (sense[0] & 0x7F) == 0x71)
        std::snprintf(text, sizeof text, "sense key 0x%x, ASC 0x%02x/0x%02x", sense[2] & 0x0F, sense[12], sense[13]);
    else
        std::snprintf(text, sizeof text, "no sense data");
    return text;
}

// The disk's SMART by its informational exceptions page.
ScsiSmartAnswer ie_smart(SCSIDisk* d) {
    std::array<std::uint8_t, kModeLen> mode{};
    std::array<std::uint8_t, kSenseLen> sense{};
    std::int32_t status = 0;
    const std::string turn_on = std::string("`smartctl -s on ") + d->path + "` turns it on";
    if (send(d, kModeSenseIe, mode.data(), kModeLen, sense.data(), kSenseLen, &status) != 0 ||
        status != SCSI_STATUS_GOOD || ie_page_smart(mode) < 0)
        return {ScsiSmart::NoPage, "no informational exceptions mode page (0x1C), so no SMART that smartd could "
                                   "watch (a RAID logical drive or an emulated disk); where the disk has SMART, " +
                                       turn_on};
    if (ie_page_smart(mode) == 0)
        return {ScsiSmart::Off, "SMART is off (DEXCPT set in mode page 0x1C); " + turn_on};
    return {ScsiSmart::On, ""};
}

// A SATA disk's own IDENTIFY data; a refusal says why, for the caller to complete.
ScsiSmartAnswer sat_smart(SCSIDisk* d) {
    std::array<std::uint8_t, kIdentifyLen> id{};
    std::array<std::uint8_t, kSenseLen> sense{};
    std::int32_t status = 0;
    if (d->lowdev->cmd.scsi(d->lowdev, kAtaIdentify.data(), kAtaIdentify.size(), nullptr, 0, id.data(),
                            kIdentifyLen, sense.data(), kSenseLen, &status) != 0)
        return {ScsiSmart::SatRefused, "ATA PASS-THROUGH could not be sent"};
    if (status != SCSI_STATUS_GOOD) {
        char st[8];
        std::snprintf(st, sizeof st, "0x%02x", static_cast<unsigned>(status & 0xFF));
        return {ScsiSmart::SatRefused,
                std::string("the adapter refused ATA PASS-THROUGH (status ") + st + ", " + sense_text(sense) + ")"};
    }
    // Zeros would otherwise parse as a disk without SMART, which scsi_smart takes as final;
    // calling them a refusal lets it try the mode page.
    if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }))
        return {ScsiSmart::SatRefused, "ATA PASS-THROUGH brought no IDENTIFY data"};
    const AtaSmart smart = ata_identify_smart(id);
    if (!smart.supported)
        return {ScsiSmart::SatOff, "SATA disk behind SCSI without SMART"};
    if (!smart.enabled)
        return {ScsiSmart::SatOff, std::string("SATA disk behind SCSI with SMART disabled; `smartctl -s on ") +
                                       d->path + "` turns it on"};
    return {ScsiSmart::SatOn, ""};
}

}  // namespace

// Chooses the route by scsi_behind_ata. For a SATA disk the IDENTIFY data decides whenever it
// could be read, so SMART reported off there is not overruled by the mode page.
ScsiSmartAnswer scsi_smart(SCSIDisk* d) {
    if (!scsi_behind_ata(d))
        return ie_smart(d);
    const ScsiSmartAnswer sat = sat_smart(d);
    if (sat.state != ScsiSmart::SatRefused)
        return sat;
    // Without the pass-through, an adapter that keeps the informational
    // exceptions page for the disk still lets smartd watch it as SCSI.
    const ScsiSmartAnswer scsi = ie_smart(d);
    if (scsi.state == ScsiSmart::On)
        return scsi;
    return {ScsiSmart::SatRefused, "SATA disk behind SCSI; " + sat.why + "; as a SCSI disk: " + scsi.why};
}

