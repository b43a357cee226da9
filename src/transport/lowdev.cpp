/*
 * Creates and tears down the records that tie a descriptor to its command function. The destructor
 * stored at creation doubles as the type tag, so LowDev_fd takes a record with any other
 * destructor for the ATA variant. Each destructor here releases both the path and the descriptor.
 */
#include "transport/lowdev.h"

#include <cstdlib>
#include <fcntl.h>

#include "util/machine.h"
#include "util/util.h"

namespace {

// Negative means the open failed; 0 is a valid descriptor and is closed.
void close_if_open(std::int32_t fd) {
    if (fd >= 0)
        sk::machine().close(fd);
}

}  // namespace

void LowDev_scsi_destroy(GObject* object) {
    auto* d = reinterpret_cast<SCSILowDev*>(from_gobject<LowDev>(object));
    close_if_open(d->fd);
    std::free(d->dev.path);
}

void LowDev_ata_destroy(GObject* object) {
    auto* d = reinterpret_cast<ATALowDev*>(from_gobject<LowDev>(object));
    std::free(d->dev.path);
    close_if_open(d->fd);
}

int LowDev_fd(const LowDev* dev) {
    // The destructor recorded at creation tells the variant apart.
    if (dev->obj.destructor == LowDev_scsi_destroy)
        return reinterpret_cast<const SCSILowDev*>(dev)->fd;
    // The cast must match the variant: port sits in ATALowDev where SCSILowDev has fd.
    return reinterpret_cast<const ATALowDev*>(dev)->fd;
}

int lowdev_open_node(const char* path) {
    int fd = sk::machine().open(path, O_RDWR | O_NONBLOCK);
    if (fd >= 0)
        clear_nonblock(fd);  // every command runs blocking; a failure here changes nothing
    return fd;
}

LowDev* ATALowDev_new(int fd, const char* path, std::int32_t kind, std::int32_t port, ATACmdFn cmd) {
    auto* d = GObject_new_record<ATALowDev>(LowDev_ata_destroy);
    d->fd = fd;
    d->dev.kind = kind;
    d->dev.path = xstrdup(path);
    d->port = port;
    d->dev.cmd.ata = cmd;
    return &d->dev;
}
