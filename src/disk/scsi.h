#pragma once

#include <cstdint>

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
    std::uint8_t* bounce;
};

void SCSIDisk_destroy(GObject* object);

SCSIDisk* scsiopen(const char* path);
std::uint32_t scsiread(SCSIDisk* disk, void* buffer, std::uint32_t block, std::uint32_t count);
std::int32_t scsireadbytes(SCSIDisk* disk, std::uint64_t offset, void* buffer, std::int32_t length);
std::uint64_t scsisize(const SCSIDisk* disk);
