// The command device: an open descriptor on a device node and the function
// that carries one command through it.
#pragma once

#include <cstdint>

#include "gobject/gobject.h"

struct LowDev;

// SCSI form: 0 when the pass-through request was carried out, whatever the SCSI
// status (the caller judges by sense or status); -1 when the request failed.
using SCSICmdFn = int (*)(LowDev* dev, const std::uint8_t* cdb, std::int32_t cdb_len,
                          const std::uint8_t* data_out, std::int32_t data_out_len,
                          std::uint8_t* data_in, std::int32_t data_in_len,
                          std::uint8_t* sense, std::int32_t sense_len, std::int32_t* status);

// ATA form: code 1 IDENTIFY DEVICE, 2 IDENTIFY PACKET DEVICE, into a 512-byte answer.
using ATACmdFn = int (*)(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length);

enum ATACode : std::int32_t { ATA_IDENTIFY_DEVICE = 1, ATA_IDENTIFY_PACKET_DEVICE = 2 };

enum LowDevKind : std::int32_t { LOWDEV_UNUSABLE = 0, LOWDEV_DIRECT = 1, LOWDEV_3WARE = 2 };

// One field, two call forms: exactly one of the pointers is set once the device is usable.
struct LowDevCmd {
    SCSICmdFn scsi;
    ATACmdFn ata;
};

struct LowDev {
    GObject obj;
    LowDevCmd cmd;
    std::int32_t kind;
    char* path;
};

struct SCSILowDev {
    LowDev dev;
    std::int32_t fd;
};

struct ATALowDev {
    LowDev dev;
    std::int32_t port;
    std::int32_t fd;
};

void LowDev_scsi_destroy(GObject* object);
void LowDev_ata_destroy(GObject* object);

// Descriptor of either variant.
int LowDev_fd(const LowDev* dev);

// open(path, O_RDWR | O_NONBLOCK) then clear_nonblock; the descriptor or -1.
int lowdev_open_node(const char* path);

// A new ATA/3ware-variant device over an open descriptor (which it then owns).
LowDev* ATALowDev_new(int fd, const char* path, std::int32_t kind, std::int32_t port, ATACmdFn cmd);
