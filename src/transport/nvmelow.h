// NVMe admin commands through the kernel's pass-through on a namespace node.
#pragma once

#include <cstdint>
#include <span>

#include "gobject/gobject.h"
#include "transport/lowdev.h"

struct NVMELowDev;

// One admin command: 0 when the controller completed it with success status,
// -1 when the kernel refused it or the controller answered with an error status.
// data is the data-in buffer; result receives completion dword 0 when given.
using NVMeAdminFn = int (*)(NVMELowDev* dev, std::uint8_t opcode, std::uint32_t nsid, std::uint32_t cdw10,
                            std::span<std::uint8_t> data, std::uint32_t* result);

// A command device of its own kind: NVMe commands fit neither the SCSI nor the ATA
// call form, and a record of its own keeps it from being driven with either.
struct NVMELowDev {
    GObject obj;
    NVMeAdminFn cmd;
    std::int32_t kind;
    char* path;
    std::int32_t fd;
};

void NVMELowDev_destroy(GObject* object);

// Opens the node (a namespace block device); nothing, and no message, when it does not open.
NVMELowDev* NVMELOpen(const char* path);
int NVMELCmd_admin(NVMELowDev* dev, std::uint8_t opcode, std::uint32_t nsid, std::uint32_t cdw10,
                   std::span<std::uint8_t> data, std::uint32_t* result);
// The id of the namespace behind the node (NVME_IOCTL_ID), or -1: a controller node has none.
std::int64_t NVMELNamespaceId(NVMELowDev* dev);
