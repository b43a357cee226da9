// A build without libsystemd (the static one: Debian has no static
// libsystemd) has no journal, so its lines go to the system log.
#include <cerrno>

#include "util/machine.h"

namespace sk {

bool RealMachine::journal_present() { return false; }
int RealMachine::journal_sendv(const iovec*, int) { return -ENOSYS; }

}  // namespace sk
