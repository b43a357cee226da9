#pragma once

#include <cstdint>
#include <span>

#include "gobject/gobject.h"
#include "transport/lowdev.h"

struct ATAIdent {
    GObject obj;
    LowDev* dev;
    char* path;
    char* serial;
    char* model;
    char* firmware;
    std::uint64_t capacity;
    std::uint8_t id[512];
};

void ATAIdent_destroy(GObject* object);

// Takes ownership of dev in every case.
ATAIdent* ata_identify(LowDev* dev);
void ata_fix_string(std::uint8_t* area, std::int32_t length, int swap);

// Reading IDENTIFY data (256 little-endian words); no device needed.
using ATAIdData = std::span<const std::uint8_t, 512>;
std::uint16_t ata_id_word(ATAIdData id, int n);
// Word 0 bit 7.
bool ata_id_removable(ATAIdData id);
// 0 without LBA (word 49 bit 9); else the larger of the 28-bit count (words 60-61) and,
// when word 83 is valid and reports 48-bit addressing, the 48-bit count (words 100-103)
// unless it is 2^48 or more. The result times 512 always fits in 64 bits.
std::uint64_t ata_id_sectors(ATAIdData id);
// Text byte order after IDENTIFY PACKET DEVICE: 0 for the devices that store their
// model as it reads (it begins "NE", "FX" or "Pi" as stored), 1 for the others.
int ata_packet_swap(ATAIdData id);
