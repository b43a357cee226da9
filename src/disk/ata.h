#pragma once

#include <cstdint>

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
