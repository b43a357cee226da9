#include "transport/scsilow.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>

#include "util/log.h"
#include "util/machine.h"
#include "util/util.h"

namespace {

constexpr char kModule[] = "scsilow";

// Request layout: two native 32-bit lengths, then CDB and data.
constexpr int kInlenAt = 0;
constexpr int kOutlenAt = 4;
constexpr int kDataAt = 8;

// Sense data: 8 bytes, the last of them the additional length, then that many.
constexpr int kSenseHeader = 8;
constexpr int kSenseAdditionalLengthAt = 7;
constexpr int kKernelSenseMax = 16;  // what SCSI_IOCTL_SEND_COMMAND passes back at most

// SG_IO: the timeout the old ioctl gave these commands, and room for the
// longest sense the kernel keeps.
constexpr unsigned kSgTimeoutMs = 60000;
constexpr int kSgSenseMax = 96;

constexpr std::array<std::uint8_t, 6> kInquiry{0x12, 0x00, 0x00, 0x00, 0xFF, 0x00};
constexpr int kInquiryLen = 256;
constexpr int kInquiryAttempts = 5;

void put_u32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }

int smaller(int a, int b) { return a < b ? a : b; }

SCSILowDev* scsi_variant(LowDev* dev) { return reinterpret_cast<SCSILowDev*>(dev); }

}  // namespace

int scsi_cdb_length(std::uint8_t opcode) {
    static constexpr std::array<int, 8> kByGroup{6, 10, 10, 12, 16, 12, 10, 10};
    return kByGroup[opcode >> 5];
}

int scsi_sense_length(int result, std::span<const std::uint8_t> area) {
    if ((result & 0xFF) != SCSI_STATUS_CHECK_CONDITION || area.size() < kSenseHeader)
        return 0;
    const int response_code = area[0] & 0x7F;  // bit 7 is VALID
    if (response_code < 0x70 || response_code > 0x73)
        return 0;
    const int length = smaller(kSenseHeader + area[kSenseAdditionalLengthAt], kKernelSenseMax);
    return smaller(length, static_cast<int>(area.size()));
}

int SCSILCmd_sisc(LowDev* dev, const std::uint8_t* cdb, std::int32_t cdb_len, const std::uint8_t* data_out,
                  std::int32_t data_out_len, std::uint8_t* data_in, std::int32_t data_in_len, std::uint8_t* sense,
                  std::int32_t sense_len, std::int32_t* status) {
    const int L = scsi_cdb_length(cdb[0]);
    if (data_out == nullptr)
        data_out_len = 0;
    if (data_in == nullptr)
        data_in_len = 0;
    if (sense == nullptr || sense_len < 0)
        sense_len = 0;

    // The kernel moves inlen bytes after the CDB and outlen bytes from offset 8
    // through this buffer; it must never be told of more room than there is.
    if (data_in_len < 0 || data_out_len < 0 || data_in_len > kScsiDataRoom || data_out_len > kScsiDataRoom - L) {
        LOGMSG("SCSILCmd_sisc", LOG_ERROR_LEVEL,
               "request does not fit: %d bytes in (room %d), %d bytes out (room %d) for opcode 0x%02x",
               data_in_len, kScsiDataRoom, data_out_len, kScsiDataRoom - L, cdb[0]);
        return -1;
    }

    const int fd = scsi_variant(dev)->fd;
    const int cdb_copy = smaller(cdb_len < 0 ? 0 : cdb_len, L);

    // SG_IO first: the old ioctl is deprecated. The data passes through a
    // buffer of ours, so that the caller's data-in is written only on GOOD.
    {
        std::array<std::uint8_t, 16> cmd{};
        std::array<std::uint8_t, kScsiDataRoom> data{};
        std::array<std::uint8_t, kSgSenseMax> sb{};
        std::memcpy(cmd.data(), cdb, static_cast<std::size_t>(cdb_copy));
        if (data_out_len > 0)
            std::memcpy(data.data(), data_out, static_cast<std::size_t>(data_out_len));
        sg_io_hdr_t hdr{};
        hdr.interface_id = 'S';
        hdr.cmd_len = static_cast<unsigned char>(L);
        hdr.cmdp = cmd.data();
        hdr.mx_sb_len = static_cast<unsigned char>(sb.size());
        hdr.sbp = sb.data();
        hdr.timeout = kSgTimeoutMs;
        hdr.dxferp = data.data();
        if (data_in_len > 0 && data_out_len > 0) {
            hdr.dxfer_direction = SG_DXFER_TO_FROM_DEV;
            hdr.dxfer_len = static_cast<unsigned>(data_in_len > data_out_len ? data_in_len : data_out_len);
        } else if (data_in_len > 0) {
            hdr.dxfer_direction = SG_DXFER_FROM_DEV;
            hdr.dxfer_len = static_cast<unsigned>(data_in_len);
        } else if (data_out_len > 0) {
            hdr.dxfer_direction = SG_DXFER_TO_DEV;
            hdr.dxfer_len = static_cast<unsigned>(data_out_len);
        } else {
            hdr.dxfer_direction = SG_DXFER_NONE;
            hdr.dxferp = nullptr;
        }
        int r = sk::machine().ioctl(fd, SG_IO, &hdr);
        if (r == 0) {
            // GOOD with an error of the host adapter: the unit never answered.
            // A status of the unit's own is judged by the caller, whatever the
            // adapter added (the kernel reports TASK SET FULL with DID_ABORT).
            if (hdr.status == SCSI_STATUS_GOOD && hdr.host_status != 0) {
                LOGMSG("SCSILCmd_sisc", LOG_ERROR_LEVEL, "SG_IO failed (host status 0x%02x)", hdr.host_status);
                return -1;
            }
            if (status != nullptr)
                *status = hdr.status;
            if (hdr.status != SCSI_STATUS_GOOD) {
                const int written = smaller(hdr.sb_len_wr, kSgSenseMax);
                if (sense_len > 0 && written > 0)
                    std::memcpy(sense, sb.data(), static_cast<std::size_t>(smaller(sense_len, written)));
                return 0;
            }
            if (data_in_len > 0)
                std::memcpy(data_in, data.data(), static_cast<std::size_t>(data_in_len));
            return 0;
        }
        // Only a node without SG_IO goes the old way; any other failure is the command's.
        if (errno != ENOTTY && errno != EINVAL) {
            LOGMSG("SCSILCmd_sisc", LOG_ERROR_LEVEL, "SG_IO failed (%d)", errno);
            return -1;
        }
    }

    std::array<std::uint8_t, kScsiRequestSize> req{};
    put_u32(&req[kInlenAt], static_cast<std::uint32_t>(data_out_len));
    put_u32(&req[kOutlenAt], static_cast<std::uint32_t>(data_in_len));
    std::memcpy(&req[kDataAt], cdb, static_cast<std::size_t>(cdb_copy));
    if (data_out_len > 0)
        std::memcpy(&req[kDataAt + L], data_out, static_cast<std::size_t>(data_out_len));

    int r = sk::machine().ioctl(fd, SCSI_IOCTL_SEND_COMMAND, req.data());
    if (r < 0) {
        LOGMSG("SCSILCmd_sisc", LOG_ERROR_LEVEL, "SCSI_IOCTL_SEND_COMMAND failed (%d)", errno);
        return -1;
    }
    if (status != nullptr)
        *status = r;
    if (r > 0) {
        // Error status: the kernel left sense data where data-in would be, if it had
        // any; past it the area holds the request's own bytes.
        const int written = scsi_sense_length(r, std::span<const std::uint8_t>(&req[kDataAt], kScsiDataRoom));
        if (sense_len > 0 && written > 0)
            std::memcpy(sense, &req[kDataAt], static_cast<std::size_t>(smaller(sense_len, written)));
        return 0;
    }
    if (data_in_len > 0)
        std::memcpy(data_in, &req[kDataAt], static_cast<std::size_t>(data_in_len));
    return 0;
}

LowDev* SCSILOpen(const char* path) {
    auto* d = GObject_new_record<SCSILowDev>(LowDev_scsi_destroy);
    d->dev.kind = LOWDEV_UNUSABLE;
    d->fd = lowdev_open_node(path);
    d->dev.path = xstrdup(path);
    if (d->fd < 0) {
        GObject_delete(as_gobject(&d->dev));
        return nullptr;
    }

    std::array<std::uint8_t, kInquiryLen> answer{};
    std::array<std::uint8_t, kInquiryLen> sense{};
    // The first command after open is not judged: some devices report a reset to it.
    SCSILCmd_sisc(&d->dev, kInquiry.data(), kInquiry.size(), nullptr, 0, answer.data(), kInquiryLen, nullptr, 0,
                  nullptr);
    answer.fill(0);

    for (int attempt = 0; attempt < kInquiryAttempts; attempt++) {
        if (SCSILCmd_sisc(&d->dev, kInquiry.data(), kInquiry.size(), nullptr, 0, answer.data(), kInquiryLen,
                          sense.data(), kInquiryLen, nullptr) == 0) {
            d->dev.kind = LOWDEV_DIRECT;
            d->dev.cmd.scsi = SCSILCmd_sisc;
            return &d->dev;
        }
        LOGMSG("SCSILOpen", LOG_ERROR_LEVEL, "%s: scsi inquiry command failed", path);
    }
    LOGMSG("SCSILOpen", LOG_ERROR_LEVEL, "Failed to find any SCSI api on device %s", path);
    GObject_delete(as_gobject(&d->dev));
    return nullptr;
}
