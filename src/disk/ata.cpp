/*
 * Identifies an ATA disk: ata_identify takes an opened device, reads its 512-byte IDENTIFY data
 * into a new record and rejects it when it is removable or reports no usable size. The text fields
 * are repaired in place by ata_fix_string before they are copied out as strings. The device
 * belongs to the record from the start, so deleting the record is the one release step on any
 * failure.
 */
#include "disk/ata.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/util.h"

namespace {

// Text fields of the IDENTIFY data: offset and width in bytes.
struct TextField {
    int at;
    int len;
};
constexpr TextField kSerial{20, 20};
constexpr TextField kFirmware{46, 8};
constexpr TextField kModel{54, 40};

constexpr int kIdSize = 512;
constexpr int kSectorShift = 9;

constexpr int kWordGeneral = 0;
constexpr int kWordCapabilities = 49;
constexpr int kWordSectors28 = 60;
constexpr int kWordCommandSet2 = 83;
constexpr int kWordSectors48 = 100;

constexpr std::uint16_t kRemovable = 1 << 7;
constexpr std::uint16_t kLbaSupported = 1 << 9;
constexpr std::uint16_t kWordValidMask = 0xC000;  // bits 15 and 14 must read 0 and 1
constexpr std::uint16_t kWordValid = 0x4000;
constexpr std::uint16_t kLba48Supported = 1 << 10;
// Words 100-103 hold a 48-bit field; a count that does not fit is garbage, and
// below this bound no count times 512 can overflow.
constexpr std::uint64_t kSectors48Limit = 1ULL << 48;

// Needs dev stored in the record already: the destroy function given at creation is what releases
// it.
void fail(ATAIdent* a) { GObject_delete(as_gobject(a)); }

}  // namespace

std::uint16_t ata_id_word(ATAIdData id, int n) {
    return static_cast<std::uint16_t>(id[static_cast<std::size_t>(2 * n)] |
                                      id[static_cast<std::size_t>(2 * n + 1)] << 8);
}

bool ata_id_removable(ATAIdData id) { return (ata_id_word(id, kWordGeneral) & kRemovable) != 0; }

std::uint64_t ata_id_sectors(ATAIdData id) {
    if ((ata_id_word(id, kWordCapabilities) & kLbaSupported) == 0)
        return 0;
    // The cast comes before the shift because a 16-bit word promotes to int, where moving bit 15
    // up to bit 31 would not fit.
    std::uint32_t count28 = static_cast<std::uint32_t>(ata_id_word(id, kWordSectors28 + 1)) << 16 |
                            ata_id_word(id, kWordSectors28);
    std::uint64_t count48 = 0;
    std::uint16_t w83 = ata_id_word(id, kWordCommandSet2);
    if ((w83 & kWordValidMask) == kWordValid && (w83 & kLba48Supported) != 0)
        for (int i = 3; i >= 0; i--)
            count48 = count48 << 16 | ata_id_word(id, kWordSectors48 + i);
    if (count48 >= kSectors48Limit)
        count48 = 0;
    // A disk past the 28-bit range reports a capped 28-bit count, so the 48-bit one wins there;
    // without valid 48-bit data count48 is 0 and loses.
    return count48 > count28 ? count48 : count28;
}

int ata_packet_swap(ATAIdData id) {
    static constexpr const char* kStoredAsRead[] = {"NE", "FX", "Pi"};
    for (const char* p : kStoredAsRead)
        if (id[kModel.at] == static_cast<std::uint8_t>(p[0]) && id[kModel.at + 1] == static_cast<std::uint8_t>(p[1]))
            return 0;
    return 1;
}

// With swap set, the stored bytes "TS  A " first become "ST   A"; blank runs then shrink to one
// and the result is "ST A" followed by two NULs. An odd last byte is left alone.
void ata_fix_string(std::uint8_t* area, std::int32_t length, int swap) {
    if (length <= 0)
        return;
    const int n = length & ~1;
    if (swap)
        for (int i = 0; i < n; i += 2)
            std::swap(area[i], area[i + 1]);

    int src = 0;
    while (src < n && area[src] == ' ')
        src++;
    int dst = 0;
    for (; src < n && area[src] != 0; src++) {
        // A blank survives only when a character follows it inside the area.
        if (area[src] == ' ' && (src + 1 >= n || area[src + 1] == ' ' || area[src + 1] == 0))
            continue;
        area[dst++] = area[src];
    }
    std::memset(area + dst, 0, static_cast<std::size_t>(n - dst));
}

void ATAIdent_destroy(GObject* object) {
    auto* a = from_gobject<ATAIdent>(object);
    if (a->dev)
        GObject_delete(as_gobject(a->dev));
    for (char* s : {a->model, a->firmware, a->serial, a->path})
        std::free(s);
}

ATAIdent* ata_identify(LowDev* dev) {
    if (dev == nullptr)
        return nullptr;
    auto* a = GObject_new_record<ATAIdent>(ATAIdent_destroy);
    a->dev = dev;
    a->path = xstrdup(dev->path);
    if (dev->cmd.ata == nullptr) {  // not a device of the ATA call form
        fail(a);
        return nullptr;
    }

    int swap = 1;
    if (dev->cmd.ata(dev, ATA_IDENTIFY_DEVICE, a->id, kIdSize) != 0) {
        if (dev->cmd.ata(dev, ATA_IDENTIFY_PACKET_DEVICE, a->id, kIdSize) != 0) {
            fail(a);
            return nullptr;
        }
        // Must look at the model before ata_fix_string reorders it, since the test is on the bytes
        // as stored.
        swap = ata_packet_swap(a->id);
    }

    for (TextField f : {kModel, kFirmware, kSerial})
        ata_fix_string(a->id + f.at, f.len, swap);
    a->model = printable_copy(a->id + kModel.at, kModel.len);
    a->serial = printable_copy(a->id + kSerial.at, kSerial.len);
    a->firmware = printable_copy(a->id + kFirmware.at, kFirmware.len);

    if (ata_id_removable(a->id)) {
        fail(a);
        return nullptr;
    }
    // Each count is below 2^48, so the shift by 9 stays below 2^57; 1000 sectors give 512000
    // bytes.
    a->capacity = ata_id_sectors(a->id) << kSectorShift;
    if (a->capacity == 0) {
        fail(a);
        return nullptr;
    }
    return a;
}
