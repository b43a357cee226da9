#pragma once

#include <cstdint>
#include <span>

#include "transport/lowdev.h"

// Commands go through SG_IO; a node that refuses it (ENOTTY, EINVAL) gets the
// SCSI_IOCTL_SEND_COMMAND request: two lengths, then CDB and data from offset 8.
inline constexpr int kScsiRequestSize = 4096;
inline constexpr int kScsiDataRoom = kScsiRequestSize - 8;

// CDB length implied by the group code of the opcode.
int scsi_cdb_length(std::uint8_t opcode);

// SCSI status bytes, as SCSI_IOCTL_SEND_COMMAND returns them.
enum ScsiStatus : std::uint8_t {
    SCSI_STATUS_GOOD = 0x00,
    SCSI_STATUS_CHECK_CONDITION = 0x02,
    SCSI_STATUS_BUSY = 0x08,
    SCSI_STATUS_RESERVATION_CONFLICT = 0x18,
    SCSI_STATUS_TASK_SET_FULL = 0x28,
};

// How many bytes of sense data the kernel put over the request's data area
// after an ioctl result, 0 when it put none and the area still holds the CDB:
// only CHECK CONDITION brings sense, only bytes that start with a fixed or
// descriptor response code are sense, and the kernel passes back 8 bytes plus
// the additional length, at most 16.
int scsi_sense_length(int result, std::span<const std::uint8_t> area);

LowDev* SCSILOpen(const char* path);
int SCSILCmd_sisc(LowDev* dev, const std::uint8_t* cdb, std::int32_t cdb_len,
                  const std::uint8_t* data_out, std::int32_t data_out_len,
                  std::uint8_t* data_in, std::int32_t data_in_len,
                  std::uint8_t* sense, std::int32_t sense_len, std::int32_t* status);
