#include "verify/verify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "daemon/title.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/util.h"

namespace {

constexpr char kModule[] = "verify";
constexpr unsigned kSliceSleep = 60;
constexpr unsigned kPassPause = 120;

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

std::uint64_t verify_rate(std::uint64_t capacity) {
    std::uint64_t rate = capacity / kMinutesPerWeek;
    return rate == 0 ? capacity : rate;
}

void verify_slice(int fd, std::uint64_t offset, std::uint64_t length, std::uint8_t* buffer) {
    sk::Machine& m = sk::machine();
    m.lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    while (length != 0) {
        std::uint64_t ask = length < kReadChunk ? length : kReadChunk;
        m.read(fd, buffer, static_cast<size_t>(ask));
        length -= ask;
    }
}

void verify(Thing* thing, int list_mode) {
    if (!list_mode) {
        sk::Machine& m = sk::machine();
        pid_t pid = m.fork();
        if (pid < 0) {
            LOGMSG("verify", LOG_ERROR_LEVEL, "fork");
            return;
        }
        if (pid > 0)
            return;
        if (m.setsid() < 0) {
            LOGMSG("verify", LOG_ERROR_LEVEL, "setsid failed");
            sk::end_exit_now(1);
        }
        m.chdir("/");
        int null_fd = m.open("/dev/null", O_RDWR);
        m.dup2(null_fd, 0);
        m.dup2(null_fd, 1);
        m.dup2(null_fd, 2);
        // A week-long scan must never compete with the machine's own I/O.
        m.ioprio_set_idle();
        set_title("%s verifying", none_if_null(thing->block_dev));
    }
    do_verify(thing, list_mode);
}

void do_verify(Thing* thing, int list_mode) {
    const std::uint64_t capacity = thing->capacity;
    const std::uint64_t rate = verify_rate(capacity);
    if (list_mode) {
        LOGMSG("do_verify", LOG_INFO_LEVEL, "would verify %s at %s per minute", none_if_null(thing->block_dev),
               size_text(rate));
        return;
    }

    // Owned so that a simulated end of the process does not leak it.
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(static_cast<std::uint8_t*>(xalloc(kReadChunk)));
    if (thing->block_dev == nullptr)
        LOGMSG("do_verify", LOG_FATAL_LEVEL, "no block_dev");

    sk::Machine& m = sk::machine();
    int fd = m.open(thing->block_dev, O_RDONLY);
    if (fd < 0) {
        LOGMSG("do_verify", LOG_ERROR_LEVEL, "can't open %s: %s", thing->block_dev, std::strerror(errno));
        sk::end_exit_now(1);
    }

    for (;;) {
        std::uint64_t offset = 0;
        LOGMSG("do_verify", LOG_INFO_LEVEL, "starting verify of %s at %s per minute", thing->block_dev,
               size_text(rate));
        for (std::uint64_t remaining = capacity; remaining != 0;) {
            std::uint64_t slice = rate < remaining ? rate : remaining;
            verify_slice(fd, offset, slice, buffer.get());
            offset += slice;
            remaining -= slice;
            // Keep the week's reading out of the page cache. Read-ahead still in
            // flight when an earlier slice was dropped left pages behind, so the
            // drop always covers the pass from its start.
            m.posix_fadvise(fd, 0, static_cast<off_t>(offset), POSIX_FADV_DONTNEED);
            m.sleep(kSliceSleep);
        }
        LOGMSG("do_verify", LOG_INFO_LEVEL, "completed verify of %s", thing->block_dev);
        m.sleep(kPassPause);
    }
}
