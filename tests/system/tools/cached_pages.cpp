// cached_pages DEVICE: the number of the device's pages in the page cache,
// for the guest, whose busybox has no way to tell.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cached_pages DEVICE\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    std::uint64_t size = 0;
    if (fd < 0 || ::ioctl(fd, BLKGETSIZE64, &size) != 0 || size == 0) {
        std::perror(argv[1]);
        return 1;
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> vec((size + page - 1) / page);
    if (map == MAP_FAILED || ::mincore(map, size, vec.data()) != 0) {
        std::perror("mincore");
        return 1;
    }
    unsigned long n = 0;
    for (unsigned char v : vec)
        n += v & 1;
    std::printf("%lu\n", n);
    return 0;
}
