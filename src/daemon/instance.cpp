#include "daemon/instance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

#include "util/log.h"
#include "util/machine.h"

const char kInstanceLock[] = "/run/skavreld.lock";

namespace {

constexpr char kModule[] = "instance";

[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr, "skavreld: %s\n", why);
    LOGMSG("instance_lock", LOG_ERROR_LEVEL, "%s", why);
    sk::end_exit(1);
}

}  // namespace

void instance_lock() {
    sk::Machine& m = sk::machine();
    // Close-on-exec: smartd and quelmon must not keep a later start out.
    // The descriptor is never closed: forked verifiers inherit it, and the
    // kernel drops the lock when the last of them ends, crash or not.
    int fd = m.open_mode(kInstanceLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    char why[256];
    if (fd < 0) {
        std::snprintf(why, sizeof why, "can't open %s: %s; not starting", kInstanceLock, std::strerror(errno));
        refuse(why);
    }
    if (m.flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            std::snprintf(why, sizeof why,
                          "another skavreld is running (its daemon or verifiers hold %s); not starting",
                          kInstanceLock);
        else
            std::snprintf(why, sizeof why, "can't lock %s: %s; not starting", kInstanceLock, std::strerror(errno));
        m.close(fd);
        refuse(why);
    }
}
