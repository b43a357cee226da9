// A fixture host's state and metrics files, written into the prefix DIR
// exactly as the daemon and its verifiers write them, for promtool and for
// the real skavreld-status to read:
//   fixture_host DIR
// DIR/var/lib/skavreld gets the inventory and two verifiers' state files
// (one with a warning the mail system has not accepted yet);
// DIR/var/lib/prometheus/node-exporter the daemon's and the verifiers' metrics.
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report/metrics.h"
#include "util/proc_stat.h"

namespace {

void make_dirs(const std::string& dir) {
    for (std::size_t at = 1; at <= dir.size(); at++)
        if (at == dir.size() || dir[at] == '/')
            ::mkdir(dir.substr(0, at).c_str(), 0755);
}

// The pid of a process that has ended.
pid_t ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fixture_host DIR\n", stderr);
        return 2;
    }
    std::string p = argv[1];
    const Settings settings = settings_for(p, "root", "localhost");
    const std::string state = p + "/var/lib/skavreld";
    const std::string metrics = p + kTextfileDir;
    make_dirs(state);
    make_dirs(metrics);
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t day = 86400;

    // An ordinary disk, one whose serial holds a quote, a backslash and a line
    // feed, whose model is not UTF-8 and whose firmware holds a tab, control
    // bytes, DEL, a broken sequence and a surrogate, and a unit behind a
    // controller.
    const DiskIdentity a{"QEMU HARDDISK", "QM00001", 10737418240, ""};
    const DiskIdentity b{"ST\xB5 4000", "Z\"1\\2\n3", 4000787030016, ""};
    const std::vector<InventoryDisk> disks = {
        {"/dev/sda", "/dev/sda -d ata", a.model, a.serial, "2.5+", a.capacity, 1, 1, state_file_name(a)},
        {"/dev/sdb", "/dev/sdb", b.model, b.serial, "0\t\x01\x1b[7\x7f\xC3(\xED\xA0\x80", b.capacity, 0, 1,
         state_file_name(b)},
        {"", "/dev/twa0 -d 3ware,5", "UNIT FIVE", "TWA0005", "FW5", 1000204886016, 1, 0, ""},
    };
    int e = save_state_file(state, state + "/" + kInventoryName, format_inventory(now - day, disks), false);
    if (e == 0)
        e = write_metrics_file(metrics, kDaemonMetricsName, daemon_metrics(now - day, disks));

    // sda: 30% into its first pass, its verifier (this program's parent) alive.
    VerifyProgress pa;
    pa.offset = a.capacity / 10 * 3, pa.pass_started = now - 2 * day, pa.first_started = pa.pass_started;
    pa.updated = now - 30, pa.pid = ::getppid(), pa.device = "/dev/sda", pa.block_size = 512;
    pa.started = process_start_time(pa.pid);
    pa.activity = VerifyActivity::Reading;
    // sdb: two passes completed, the last with errors; its verifier has ended.
    VerifyProgress pb;
    pb.offset = 2000000000000, pb.bad_blocks = 3, pb.bad_runs = 1, pb.skipped_blocks = 8;
    pb.pass_started = now - 3 * day, pb.first_started = now - 17 * day, pb.last_completed = now - 3 * day - 120;
    pb.last_bad_blocks = 12, pb.passes = 2, pb.updated = now - 3600, pb.pid = ended_pid(), pb.device = "/dev/sdb";
    pb.block_size = 4096;
    // Its completed pass's warning refused twice by the mail system, still waiting.
    pb.last_bad_runs = 2, pb.last_ranges = {{100, 4}, {900, 8}}, pb.last_pass_started = now - 10 * day;
    pb.pending = kPendingPassCompleted, pb.mail_tries = 2, pb.mail_failures = 2, pb.next_mail = now + 300;
    // It ended ahead of its week, waiting for the disk to go idle.
    pb.activity = VerifyActivity::WaitingIdle, pb.activity_until = now + 4 * day;
    for (const auto& [id, prog] : {std::pair{a, pa}, std::pair{b, pb}}) {
        const std::string name = state_file_name(id);
        if (e == 0)
            e = save_state_file(state, state + "/" + name, format_state(id, prog), false);
        publish_verify(settings, name, prog.device, id, prog);
    }
    if (e != 0) {
        std::fprintf(stderr, "fixture_host: %s: error %d\n", p.c_str(), e);
        return 1;
    }
    return 0;
}
