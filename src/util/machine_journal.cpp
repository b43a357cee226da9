// The journal through libsystemd, for every build that can link it.
// No CODE_FILE and CODE_LINE of this file: the line's own place is in MESSAGE.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "util/machine.h"

namespace sk {

bool RealMachine::journal_present() { return ::access("/run/systemd/journal/socket", F_OK) == 0; }
int RealMachine::journal_sendv(const iovec* items, int count) { return ::sd_journal_sendv(items, count); }

}  // namespace sk
