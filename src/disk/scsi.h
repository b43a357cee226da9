#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gobject/gobject.h"
#include "transport/lowdev.h"

inline constexpr int kBounceSize = 32768;

struct SCSIDisk {
    GObject obj;
    LowDev* lowdev;
    char* path;
    std::uint32_t bsize;
    std::int64_t bshift;
    std::uint64_t bmask;
    std::uint64_t nblocks;
    std::uint64_t capacity;
    char* vendor;
    char* product;
    char* revision;
    char* serial;
    // From the vital product data: scsi_unique_id of the unit serial number and
    // the best designator, "" when the disk reports neither.
    char* unique_id;
    std::uint8_t* bounce;
    int type;       // INQUIRY peripheral device type
    bool ata_vpd;   // page 0x00 lists the ATA Information page (0x89)
};

void SCSIDisk_destroy(GObject* object);

SCSIDisk* scsiopen(const char* path);

// What a SCSI disk's SMART allows smartd: a SAS disk by its informational
// exceptions mode page, a SATA disk behind an adapter (vendor "ATA" or page
// 0x89 listed) by its own IDENTIFY DEVICE through ATA PASS-THROUGH(16).
enum class ScsiSmart { On, Off, NoPage, SatOn, SatOff, SatRefused };
struct ScsiSmartAnswer {
    ScsiSmart state;
    std::string why;  // for the states smartd gets no line for
};
// Sends MODE SENSE(6) or ATA PASS-THROUGH(16), and MODE SENSE(6) after a
// refused pass-through (an adapter may keep the page for its SATA disk, and
// scsi_debug lists page 0x89 without taking the pass-through); writes nothing.
ScsiSmartAnswer scsi_smart(SCSIDisk* disk);
bool scsi_behind_ata(const SCSIDisk* disk);

// MODE SENSE(6) data: 1 when its informational exceptions page has DEXCPT
// clear, 0 when set, -1 when the page is not in it.
int ie_page_smart(std::span<const std::uint8_t> mode);
struct AtaSmart {
    bool supported;
    bool enabled;
};
// IDENTIFY DEVICE words 82 and 85, trusted only when words 83 and 87 carry
// their signature (bit 14 set, bit 15 clear).
AtaSmart ata_identify_smart(std::span<const std::uint8_t, 512> identify);
std::uint32_t scsiread(SCSIDisk* disk, void* buffer, std::uint32_t block, std::uint32_t count);
std::int32_t scsireadbytes(SCSIDisk* disk, std::uint64_t offset, void* buffer, std::int32_t length);
std::uint64_t scsisize(const SCSIDisk* disk);

// Reading device answers; no device needed.
// INQUIRY byte 0: peripheral qualifier (bits 7-5) and device type (bits 4-0).
int inquiry_qualifier(std::span<const std::uint8_t> inquiry);
int inquiry_device_type(std::span<const std::uint8_t> inquiry);
// Device types the probe goes on with: direct access, write-once, CD/DVD, optical memory.
bool scsi_type_probed(int type);
// Fixed-format sense byte 2, whole: sense key with the flag bits above it.
std::uint8_t sense_byte2(std::span<const std::uint8_t> sense);
// A status with which the unit did not carry the command out and sent no sense
// (BUSY, RESERVATION CONFLICT, TASK SET FULL): the attempt failed.
bool scsi_status_unserved(std::int32_t status);

struct ReadCapacity10 {
    std::uint64_t nblocks;  // last logical block address + 1
    std::uint32_t bsize;
};
ReadCapacity10 parse_read_capacity10(std::span<const std::uint8_t, 8> answer);
// READ CAPACITY(10)'s last address when the disk's does not fit 32 bits.
inline constexpr std::uint64_t kRc10LastLbaLimit = 0xFFFFFFFF;

struct ReadCapacity16 {
    std::uint64_t last_lba;
    std::uint32_t bsize;
};
ReadCapacity16 parse_read_capacity16(std::span<const std::uint8_t, 32> answer);
// An answer worth taking: a power-of-two block length, a last address no lower than
// READ CAPACITY(10)'s 0xFFFFFFFF that sent us here, and a byte count that fits 64 bits.
bool read_capacity16_usable(const ReadCapacity16& rc);
// Vital product data pages (INQUIRY with EVPD set).
inline constexpr std::uint8_t kVpdSupportedPages = 0x00;
inline constexpr std::uint8_t kVpdUnitSerial = 0x80;
inline constexpr std::uint8_t kVpdDeviceId = 0x83;
// Whether an answer for page 0x00 lists page. The list must start at 0x00 and
// rise, as the standard has it: standard INQUIRY data sent back by a device that
// ignores EVPD lists nothing.
bool vpd_page_listed(std::span<const std::uint8_t> answer, std::uint8_t page);
// The unit serial number of a page 0x80 answer, blanks around it cut: printable
// text, or hex when any byte is not; "" when the answer is not page 0x80 or the
// serial is empty.
std::string vpd_unit_serial(std::span<const std::uint8_t> answer);
// The logical unit's best designator on a page 0x83 answer: "naa=<hex>",
// "eui64=<hex>", "uuid=<hex>" or "name=<text>", the first of these kinds that
// the page has, in that order; "" when it has none. Designators of ports and
// vendor-specific or T10 vendor ones, which may repeat across disks, are passed over.
std::string vpd_designator(std::span<const std::uint8_t> answer);
// "serial=<serial> <designator>", either part alone, or "" when both are empty.
std::string scsi_unique_id(const std::string& serial, const std::string& designator);

// Position of the highest set bit; 0 for 0 and 1.
std::int64_t block_shift(std::uint32_t bsize);
