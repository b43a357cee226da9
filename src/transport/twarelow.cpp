/*
 * Sends ATA commands to a disk behind a 3ware controller and reads back the one sector it answers
 * with. An open function opens the node and binds a port and one of the TWARE_cmd functions to the
 * device. That command function enters tw_command, which takes the constants of its path from a
 * TwPath, lets setup_passthru fill the packet, and sends the block by ioctl. The same block, now
 * holding the controller's reply, goes to tw_answer, which tests it and copies the data out.
 */
#include "transport/twarelow.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <scsi/scsi_ioctl.h>

#include "util/log.h"
#include "util/machine.h"

namespace {

constexpr char kModule[] = "twarelow";

// The 3ware ATA pass-through packet; multi-byte fields little-endian.
constexpr int kOpcodeAt = 0;        // opcode in the low 5 bits, scatter-gather offset in the top 3
constexpr int kSizeAt = 1;          // packet size in 32-bit words
constexpr int kRequestIdAt = 2;
constexpr int kUnitAt = 3;          // port in the low 4 bits, host id in the top 4
constexpr int kStatusAt = 4;        // controller status on return
constexpr int kFlagsAt = 5;
constexpr int kParameterAt = 6;
constexpr int kFeaturesAt = 8;
constexpr int kSectorCountAt = 10;
constexpr int kSectorNumberAt = 12;
constexpr int kCylinderLowAt = 14;
constexpr int kCylinderHighAt = 16;
constexpr int kDriveHeadAt = 18;
constexpr int kCommandAt = 19;      // ATA command; ATA status register on return

constexpr std::uint8_t kOpAtaPassthru = 0x11;
constexpr std::uint8_t kSgOffset = 5;
constexpr std::uint8_t kPacketWords = 7;
constexpr std::uint16_t kParamDataIn = 0x000D;
constexpr std::uint8_t kIdentifyDevice = 0xEC;
// Two bits of the ATA status register, 0x20 for device fault and 0x01 for error. Status 0x50
// passes the mask as 0, while 0x51 leaves 0x01 and counts as a failure.
constexpr std::uint8_t kAtaErrorOrFault = 0x21;
constexpr int kSectorSize = 512;

void put_le16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

// The lowest byte goes first whatever the host's byte order: 512 is stored as 00 02 00 00.
void put_le32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One fixed field of a request block.
struct Field {
    int at;
    int width;  // 1 or 4 bytes
    std::uint32_t value;
};

// What sets the three ways to a controller apart; the course is shared.
struct TwPath {
    const char* label;
    unsigned long request;
    std::array<Field, 4> fixed;
    int fixed_count;
    // Offsets from the start of the block: the packet on the way out, the answer sector on the way
    // back. data_at + 512 must stay within kTwRequestSize; the 9000 series path uses it up
    // exactly, 1536 + 512 = 2048.
    int packet_at;
    int data_at;
    // Replaces the size that setup_passthru writes, since that function does not know the path.
    std::uint8_t size_byte;
    bool status_tested;
    const char* ioctl_failure;  // logged when the request is refused; null: quiet
};

// SCSI disk node: the controller's vendor command 0x80 carries a 3ware request
// (code 0x1E, ATA pass-through) as 512 bytes of data-out.
constexpr TwPath kSdPath{"TWARE_cmd_sd", SCSI_IOCTL_SEND_COMMAND,
                         {{{0, 4, kSectorSize}, {4, 4, kSectorSize}, {8, 1, 0x80}, {24, 1, 0x1E}}}, 4,
                         31, 8, kPacketWords, false, nullptr};

constexpr TwPath kTwePath{"TWARE_cmd_twe", kTwCmdPacketWithData,
                          {{{0, 4, kSectorSize}}}, 1,
                          512, 1024, kPacketWords, false, nullptr};

// The 9000 series takes one more word in the packet and reports its status back.
constexpr TwPath kTwaPath{"TWARE_cmd_9k", kTwIoctlFirmwarePassThrough,
                          {{{0, 4, kTwIoctlFirmwarePassThrough}, {20, 4, kSectorSize}}}, 2,
                          640, 1536, kPacketWords + 1, true, "TW_IOCTL_FIRMWARE_PASS_THROUGH failed"};

// Has no default label, so a compiler that checks enum switches can point out a transport added
// without a path.
const TwPath& path_of(TwTransport kind) {
    switch (kind) {
    case TwTransport::Sd:
        return kSdPath;
    case TwTransport::Twe:
        return kTwePath;
    case TwTransport::Twa:
        break;
    }
    return kTwaPath;
}

// Returns 0 or -1. The cast requires that dev really is an ATALowDev, as its descriptor and port
// are read from there.
int tw_command(TwTransport kind, LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length) {
    const TwPath& path = path_of(kind);
    const auto* d = reinterpret_cast<const ATALowDev*>(dev);
    std::int32_t data_in = 0;
    // Zeroed because only some bytes are set below; the rest of the request must not carry stack
    // contents.
    std::array<std::uint8_t, kTwRequestSize> block{};

    for (int i = 0; i < path.fixed_count; i++) {
        const Field& f = path.fixed[static_cast<std::size_t>(i)];
        if (f.width == 4)
            put_le32(&block[f.at], f.value);
        else
            block[f.at] = static_cast<std::uint8_t>(f.value);
    }
    std::uint8_t* packet = &block[path.packet_at];
    if (setup_passthru(packet, d->port, code, &data_in) != 0)
        return -1;
    // Must follow setup_passthru, which has just stored 7 here; on the 9000 series path this makes
    // it 8.
    packet[kSizeAt] = path.size_byte;

    // Any nonzero result is a failure. SCSI_IOCTL_SEND_COMMAND can also return a positive SCSI
    // status, so a test for negative values alone would let a CHECK CONDITION through.
    if (sk::machine().ioctl(d->fd, path.request, block.data()) != 0) {
        if (path.ioctl_failure)
            LOGMSG(path.label, LOG_ERROR_LEVEL, "%s", path.ioctl_failure);
        return -1;
    }
    // A zero or negative length becomes an empty span: nothing is copied, but the status is still
    // tested. Cast directly, -1 would turn into a huge size.
    return tw_answer(kind, block, data_in != 0,
                     std::span<std::uint8_t>(buffer, length > 0 ? static_cast<std::size_t>(length) : 0));
}

LowDev* tw_open(const char* path, std::int32_t port, ATACmdFn cmd) {
    int fd = lowdev_open_node(path);
    if (fd < 0)
        return nullptr;
    return ATALowDev_new(fd, path, LOWDEV_3WARE, port, cmd);
}

}  // namespace

int tw_answer(TwTransport kind, std::span<const std::uint8_t, kTwRequestSize> block, bool data_in,
              std::span<std::uint8_t> buffer) {
    const TwPath& path = path_of(kind);
    const std::uint8_t* packet = &block[static_cast<std::size_t>(path.packet_at)];
    // Tested before the copy, so that a failed command leaves the caller's buffer untouched.
    if (path.status_tested && (packet[kStatusAt] != 0 || (packet[kCommandAt] & kAtaErrorOrFault) != 0))
        return -1;
    if (data_in && !buffer.empty())
        std::memcpy(buffer.data(), &block[static_cast<std::size_t>(path.data_at)],
                    std::min(buffer.size(), std::size_t{kSectorSize}));
    return 0;
}

// Fills a packet of at least 20 bytes and returns 0, or -1 for a code it cannot send; the common
// fields are already written by then. *data_in is incremented, not set, so the caller has to start
// it at 0.
int setup_passthru(std::uint8_t* packet, std::int32_t port, std::int32_t code, std::int32_t* data_in) {
    packet[kRequestIdAt] = 0xFF;
    // Only four bits are kept for the port: 3 stays 3, but 17 would address port 1.
    packet[kUnitAt] = static_cast<std::uint8_t>(port & 0x0F);
    packet[kStatusAt] = 0;
    packet[kFlagsAt] = 1;
    packet[kDriveHeadAt] = 0;
    put_le16(&packet[kSectorNumberAt], 0);
    packet[kOpcodeAt] = static_cast<std::uint8_t>((packet[kOpcodeAt] & 0xE0) | kOpAtaPassthru);

    switch (code) {
    case ATA_IDENTIFY_DEVICE:
        // Gives 5 << 5 | 0x11 = 0xB1, replacing the whole byte, including the top bits preserved
        // above.
        packet[kOpcodeAt] = static_cast<std::uint8_t>(kSgOffset << 5 | kOpAtaPassthru);
        packet[kSizeAt] = kPacketWords;
        put_le16(&packet[kParameterAt], kParamDataIn);
        put_le16(&packet[kFeaturesAt], 0);
        put_le16(&packet[kSectorCountAt], 1);
        put_le16(&packet[kCylinderLowAt], 0);
        put_le16(&packet[kCylinderHighAt], 0);
        packet[kCommandAt] = kIdentifyDevice;
        ++*data_in;
        return 0;
    case ATA_IDENTIFY_PACKET_DEVICE:
        return -1;  // the controllers do not carry it
    default:
        LOGMSG("setup_passthru", LOG_ERROR_LEVEL, "unknown command %d", code);
        return -1;
    }
}

// The three command functions exist because an ATACmdFn has no transport parameter; each one fixes
// its own.
int TWARE_cmd_sd(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length) {
    return tw_command(TwTransport::Sd, dev, code, buffer, length);
}

int TWARE_cmd_twe(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length) {
    return tw_command(TwTransport::Twe, dev, code, buffer, length);
}

int TWARE_cmd_9k(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length) {
    return tw_command(TwTransport::Twa, dev, code, buffer, length);
}

LowDev* TWARE_open_sd(const char* path, std::int32_t port) { return tw_open(path, port, TWARE_cmd_sd); }

LowDev* TWARE_open_twe(const char* path, std::int32_t port) { return tw_open(path, port, TWARE_cmd_twe); }

LowDev* TWARE_open_9k(const char* path, std::int32_t port) { return tw_open(path, port, TWARE_cmd_9k); }
