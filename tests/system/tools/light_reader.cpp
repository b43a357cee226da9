// light_reader DEVICE FROM-MiB MS: someone else's light use of a disk for
// the guest: a 4 KiB direct read every MS milliseconds, walking from
// FROM-MiB on over 8 MiB, until killed. Direct, so that the page cache is
// left alone; one process, so that the emulated CPU is not spent on forks.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: light_reader DEVICE FROM-MiB MS\n");
        return 2;
    }
    const long long from = std::atoll(argv[2]) * 1048576;
    const long ms = std::atol(argv[3]);
    int fd = ::open(argv[1], O_RDONLY | O_DIRECT | O_CLOEXEC);
    void* buf = nullptr;
    if (fd < 0 || ::posix_memalign(&buf, 4096, 4096) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    for (long long i = 0;; i = (i + 1) % 2048) {
        if (::pread(fd, buf, 4096, from + i * 4096) != 4096) {
            std::perror("pread");
            return 1;
        }
        ::usleep(static_cast<useconds_t>(ms * 1000));
    }
}
