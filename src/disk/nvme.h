#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "gobject/gobject.h"
#include "transport/nvmelow.h"

inline constexpr int kNVMeIdentifySize = 4096;
using NVMeIdData = std::span<const std::uint8_t, kNVMeIdentifySize>;

// Identification of one namespace, with the controller's texts.
struct NVMeIdent {
    GObject obj;
    NVMELowDev* dev;
    char* path;
    char* serial;
    char* model;
    char* firmware;
    std::uint32_t nsid;
    std::uint32_t block_size;
    std::uint64_t capacity;
    char* unique_id;  // nvme_unique_id of this namespace
};

void NVMeIdent_destroy(GObject* object);

// Takes ownership of dev in every case.
NVMeIdent* nvme_identify(NVMELowDev* dev);

// Reading IDENTIFY data; no device needed.
// Texts: printable bytes up to the first NUL, trailing blanks removed.
struct NVMeIdCtrl {
    std::string serial;    // bytes 4-23
    std::string model;     // 24-63
    std::string firmware;  // 64-71
};
NVMeIdCtrl parse_nvme_id_ctrl(NVMeIdData id);

struct NVMeIdNs {
    std::uint64_t nsze;    // bytes 0-7
    int format;            // FLBAS (byte 26) bits 3:0, with bits 6:5 above them
    int lbads;             // of that format; 0 when NLBAF (byte 25) lists no such format
    std::uint64_t capacity;  // nsze << lbads; 0 when the namespace is not to be used
    std::array<std::uint8_t, 16> nguid;  // bytes 104-119
    std::array<std::uint8_t, 8> eui64;   // bytes 120-127
};
// Blocks of 512 bytes to 64 KiB; anything else, a format beyond NLBAF, an empty
// namespace or a size beyond 64 bits gives capacity 0.
NVMeIdNs parse_nvme_id_ns(NVMeIdData id);

// What tells a namespace from the others of its controller and from its twins
// elsewhere: "nsid=<id>", then " nguid=<32 hex>" and " eui64=<16 hex>" for the
// ids the controller reports (all zeros: none).
std::string nvme_unique_id(std::uint32_t nsid, const NVMeIdNs& ns);
