// Writes the metrics files of a fixture host into DIR exactly as the daemon
// and its verifiers write them, for promtool to check:
//   metrics_fixture DIR
// DIR is taken as a prefix: the files go to DIR/var/lib/prometheus/node-exporter.
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "daemon/skavrel.h"
#include "report/metrics.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: metrics_fixture DIR\n", stderr);
        return 2;
    }
    std::string p = argv[1];
    prefix = p.data();
    const std::string dir = p + kTextfileDir;
    for (std::size_t at = 1; at <= dir.size(); at++)
        if (at == dir.size() || dir[at] == '/')
            ::mkdir(dir.substr(0, at).c_str(), 0755);

    // An ordinary disk, one whose serial holds a quote, a backslash and a line
    // feed and whose model is not UTF-8, and a unit behind a controller.
    const DiskIdentity a{"QEMU HARDDISK", "QM00001", 10737418240, ""};
    const DiskIdentity b{"ST\xB5 4000", "Z\"1\\2\n3", 4000787030016, ""};
    const std::vector<InventoryDisk> disks = {
        {"/dev/sda", "/dev/sda -d ata", a.model, a.serial, "2.5+", a.capacity, 1, 1, state_file_name(a)},
        {"/dev/sdb", "/dev/sdb", b.model, b.serial, "0007", b.capacity, 0, 1, state_file_name(b)},
        {"", "/dev/twa0 -d 3ware,5", "UNIT FIVE", "TWA0005", "FW5", 1000204886016, 1, 0, ""},
    };
    if (int e = write_metrics_file(dir, kDaemonMetricsName, daemon_metrics(1765800000, disks))) {
        std::fprintf(stderr, "metrics_fixture: %s: error %d\n", dir.c_str(), e);
        return 1;
    }
    // sda: mid-pass, none completed; sdb: completed twice, the last with errors.
    VerifyProgress pa;
    pa.offset = 1073741824, pa.pass_started = 1765700000, pa.first_started = 1765700000, pa.updated = 1765800000;
    publish_verify(state_file_name(a), "/dev/sda", a, pa);
    VerifyProgress pb;
    pb.offset = 2000000000000, pb.bad_blocks = 3, pb.skipped_blocks = 8, pb.pass_started = 1765700000;
    pb.first_started = 1764000000, pb.last_completed = 1765690000, pb.last_bad_blocks = 12, pb.passes = 2;
    pb.updated = 1765800000;
    publish_verify(state_file_name(b), "/dev/sdb", b, pb);
    return 0;
}
