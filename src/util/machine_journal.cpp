// The journal through libsystemd, for every build that can link it.
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "util/machine.h"

namespace sk {

bool RealMachine::journal_present() { return ::access("/run/systemd/journal/socket", F_OK) == 0; }
int RealMachine::journal_sendv(const iovec* items, int count) { return ::sd_journal_sendv(items, count); }

}  // namespace sk
