#pragma once

#include "transport/lowdev.h"

// SCSI_IOCTL_SEND_COMMAND request: two lengths, then CDB and data from offset 8.
inline constexpr int kScsiRequestSize = 4096;
inline constexpr int kScsiDataRoom = kScsiRequestSize - 8;

// CDB length implied by the group code of the opcode.
int scsi_cdb_length(std::uint8_t opcode);

LowDev* SCSILOpen(const char* path);
int SCSILCmd_sisc(LowDev* dev, const std::uint8_t* cdb, std::int32_t cdb_len,
                  const std::uint8_t* data_out, std::int32_t data_out_len,
                  std::uint8_t* data_in, std::int32_t data_in_len,
                  std::uint8_t* sense, std::int32_t sense_len, std::int32_t* status);
