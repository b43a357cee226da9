#include "daemon/instance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>

#include "util/log.h"
#include "util/machine.h"

const char kInstanceLock[] = "/run/skavreld.lock";
const char kLockWaitVariable[] = "SKAVRELD_LOCK_WAIT";
const char kScsiSmartVariable[] = "SKAVRELD_SCSI_SMART";

namespace {

constexpr char kModule[] = "instance";
constexpr unsigned long kMaxLockWait = 3600;

[[noreturn]] void refuse(const char* why, int status) {
    std::fprintf(stderr, "skavreld: %s\n", why);
    LOGMSG("instance_lock", LOG_ERROR_LEVEL, "%s", why);
    sk::end_exit(status);
}

// A standard descriptor that is closed would be the next open's number: the
// lock would take it, and daemon() would put /dev/null there, dropping the
// lock. /dev/null fills them first, as daemon() would later.
void fill_standard_descriptors(sk::Machine& m) {
    for (;;) {
        int fd = m.open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > 2) {
            m.close(fd);
            return;
        }
    }
}

// Seconds that a start by the service manager waits for the lock: the unit
// sets the variable, a start by hand has none and is refused at once.
unsigned long lock_wait_seconds(sk::Machine& m) {
    const char* text = m.getenv(kLockWaitVariable);
    if (text == nullptr || text[0] == '\0')
        return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long seconds = std::strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || seconds > kMaxLockWait) {
        LOGMSG("instance_lock", LOG_ERROR_LEVEL, "ignoring %s=%s: not a number of seconds up to %lu",
               kLockWaitVariable, text, kMaxLockWait);
        return 0;
    }
    return seconds;
}

// 0, or the errno of the last try once the wait is over.
int lock_waiting(sk::Machine& m, int fd, unsigned long wait) {
    if (m.flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    int err = errno;
    if (err != EWOULDBLOCK || wait == 0)
        return err;
    LOGMSG("instance_lock", LOG_INFO_LEVEL,
           "another skavreld is running (its daemon or verifiers hold %s); waiting up to %lu seconds for it to end",
           kInstanceLock, wait);
    // A caught signal (a reload) ends a sleep early, and sleep() then says
    // how long is left only in whole seconds, cut down: each second of the
    // wait ends on the clock, so that a burst of them does not cut it short.
    timespec start{};
    m.clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned long waited = 1; waited <= wait; waited++) {
        timespec until = start;
        until.tv_sec += static_cast<time_t>(waited);
        while (m.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        if (m.flock(fd, LOCK_EX | LOCK_NB) == 0) {
            LOGMSG("instance_lock", LOG_INFO_LEVEL, "%s is free after %lu seconds; starting", kInstanceLock, waited);
            return 0;
        }
        err = errno;
        if (err != EWOULDBLOCK)
            return err;
    }
    return err;
}

}  // namespace

void instance_lock() {
    sk::Machine& m = sk::machine();
    fill_standard_descriptors(m);
    // Close-on-exec: smartd and quelmon must not keep a later start out.
    // The descriptor is never closed: forked verifiers inherit it, and the
    // kernel drops the lock when the last of them ends, crash or not.
    int fd = m.open_mode(kInstanceLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    char why[256];
    if (fd < 0) {
        std::snprintf(why, sizeof why, "can't open %s: %s; not starting", kInstanceLock, std::strerror(errno));
        refuse(why, 1);
    }
    // Only without a /dev/null to fill them with: above the standard
    // descriptors all the same.
    if (fd <= 2) {
        int high = m.fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (high < 0) {
            std::snprintf(why, sizeof why, "can't move %s above the standard descriptors: %s; not starting",
                          kInstanceLock, std::strerror(errno));
            refuse(why, 1);
        }
        m.close(fd);
        fd = high;
    }
    unsigned long wait = lock_wait_seconds(m);
    int err = lock_waiting(m, fd, wait);
    if (err == 0)
        return;
    m.close(fd);
    if (err == EWOULDBLOCK && wait > 0) {
        std::snprintf(why, sizeof why,
                      "another skavreld still holds %s after %lu seconds; not starting (exit status %d: "
                      "the service manager starts it again)",
                      kInstanceLock, wait, kLockBusyStatus);
        refuse(why, kLockBusyStatus);
    }
    if (err == EWOULDBLOCK)
        std::snprintf(why, sizeof why,
                      "another skavreld is running (its daemon or verifiers hold %s); not starting", kInstanceLock);
    else
        std::snprintf(why, sizeof why, "can't lock %s: %s; not starting", kInstanceLock, std::strerror(err));
    refuse(why, 1);
}

bool scsi_smart_wanted() {
    const char* text = sk::machine().getenv(kScsiSmartVariable);
    return text != nullptr && std::strcmp(text, "1") == 0;
}
