/*
 * Fetches identify data from an ATA device through the kernel's HDIO_DRIVE_CMD. ATALOpen stores
 * ATALCmd in the device it creates, and ATALCmd uses one block both to send the registers and to
 * receive the answer. Failure shows as a null device or -1.
 */
#include "transport/atalow.h"

#include <array>
#include <cstring>
#include <linux/hdreg.h>

#include "util/log.h"
#include "util/machine.h"

namespace {

constexpr char kModule[] = "atalow";

// HDIO_DRIVE_CMD argument block: command, sector number, feature, sector count, then the data.
constexpr int kCommandAt = 0;
constexpr int kSectorCountAt = 3;
constexpr int kDataAt = 4;
constexpr int kSectorSize = 512;

constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr std::uint8_t kIdentifyPacketDevice = 0xA1;

int fd_of(LowDev* dev) { return reinterpret_cast<ATALowDev*>(dev)->fd; }

}  // namespace

LowDev* ATALOpen(const char* path) {
    int fd = lowdev_open_node(path);
    if (fd < 0)
        return nullptr;
    return ATALowDev_new(fd, path, LOWDEV_DIRECT, 0, ATALCmd);
}

int ATALCmd(LowDev* dev, std::int32_t code, std::uint8_t* buffer, std::int32_t length) {
    // Zeroed in full before each command; only one sector of it takes part.
    std::array<std::uint8_t, kAtaCmdBlockSize> block{};

    std::uint8_t command;
    switch (code) {
    case ATA_IDENTIFY_DEVICE:
        command = kIdentifyDevice;
        break;
    case ATA_IDENTIFY_PACKET_DEVICE:
        command = kIdentifyPacketDevice;
        break;
    default:
        LOGMSG("ATALCmd", LOG_ERROR_LEVEL, "unknown command %d", code);
        return -1;
    }
    block[kCommandAt] = command;
    // The kernel sizes the data it returns by this count; at 0 no identify sector would come back.
    block[kSectorCountAt] = 1;

    if (sk::machine().ioctl(fd_of(dev), HDIO_DRIVE_CMD, block.data()) != 0)
        return -1;
    // A length of 4096 copies 512 bytes and leaves the rest of buffer as it was; 0 or less copies
    // nothing.
    if (length > 0)
        std::memcpy(buffer, &block[kDataAt], static_cast<std::size_t>(length < kSectorSize ? length : kSectorSize));
    return 0;
}
