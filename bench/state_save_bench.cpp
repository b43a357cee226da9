// What a verifier's save of its state costs, flushed as it is saved (the
// file, then its directory) and, beside it, the same save left to the
// kernel's write-back: the price of a state that survives a power cut.
//
//   state_save_bench [-n saves] [DIR]
//
// DIR (default /var/tmp) should be on the file system that holds the state
// directory; a fresh directory is made in it and removed at the end. Saves
// follow each other as a verifier's do, minutes apart compressed to none:
// the first renames, the others exchange names with the spare. Prints the
// median, p90 and p99 wall time of a save, and the CPU time of them all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "state/verify_state.h"
#include "util/safefile.h"

namespace {

struct Figures {
    std::vector<double> ms;
    double cpu_s = 0;
};

double cpu_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// n saves of a growing pass under name, flushed or not.
Figures run(int dir_fd, const std::string& dir, const std::string& name, int n, bool durable) {
    const DiskIdentity id{"SKV BENCH DISK", "SN0001", 4ULL << 40, ""};
    VerifyProgress p;
    p.block_size = 512;
    p.device = "/dev/sdz";
    Figures f;
    const double cpu0 = cpu_now();
    for (int i = 0; i < n; i++) {
        p.offset = static_cast<std::uint64_t>(i) * (4ULL << 40) / 10080;
        p.next_block = p.offset / 512;
        p.updated = 1'800'000'000 + 60 * static_cast<std::uint64_t>(i);
        const std::string text = format_state(id, p);
        const auto t0 = std::chrono::steady_clock::now();
        const int e = durable ? save_state_at(dir_fd, name, text, i != 0, dir)
                              : sk::safe_write({dir_fd, dir, name, 0644, i != 0}, text);
        const auto t1 = std::chrono::steady_clock::now();
        if (e != 0) {
            std::fprintf(stderr, "state_save_bench: save %d failed: error %d\n", i, e);
            std::exit(1);
        }
        f.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    f.cpu_s = cpu_now() - cpu0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int n = 200;
    int opt;
    while ((opt = getopt(argc, argv, "n:")) != -1) {
        if (opt == 'n' && std::atoi(optarg) > 0) {
            n = std::atoi(optarg);
        } else {
            std::fprintf(stderr, "usage: state_save_bench [-n saves] [DIR]\n");
            return 2;
        }
    }
    const std::string base = optind < argc ? argv[optind] : "/var/tmp";
    std::string dir = base + "/state_save_bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("state_save_bench: mkdtemp");
        return 1;
    }
    const StateDir d = open_state_dir(dir);
    if (d.fd < 0) {
        std::fprintf(stderr, "state_save_bench: %s: error %d %s\n", dir.c_str(), d.error, d.refused ? d.refused : "");
        return 1;
    }
    // Interleaved, so that both meet the same load of the machine.
    Figures flushed, plain;
    for (int round = 0; round < 4; round++) {
        Figures a = run(d.fd, dir, "disk-00000000000000f" + std::to_string(round), n / 4, true);
        Figures b = run(d.fd, dir, "disk-00000000000000e" + std::to_string(round), n / 4, false);
        flushed.ms.insert(flushed.ms.end(), a.ms.begin(), a.ms.end());
        plain.ms.insert(plain.ms.end(), b.ms.begin(), b.ms.end());
        flushed.cpu_s += a.cpu_s;
        plain.cpu_s += b.cpu_s;
    }
    close(d.fd);
    std::filesystem::remove_all(dir);
    std::printf("%zu saves each in %s\n", flushed.ms.size(), base.c_str());
    for (const auto& [what, f] : {std::pair<const char*, const Figures&>{"flushed (file, directory)", flushed},
                                  {"left to write-back", plain}})
        std::printf("%-26s median %8.3f ms  p90 %8.3f ms  p99 %8.3f ms  max %8.3f ms  CPU %6.1f us a save\n", what,
                    at(f.ms, 0.5), at(f.ms, 0.9), at(f.ms, 0.99), at(f.ms, 1.0),
                    f.cpu_s * 1e6 / static_cast<double>(f.ms.size()));
    std::printf("a verifier saves once a slice (a minute); the flushes cost %.4f%% of that minute at the median\n",
                (at(flushed.ms, 0.5) - at(plain.ms, 0.5)) / 600.0);
    return 0;
}
