// The real binary, as root, writing into node_exporter's directory, which
// belongs to another user (here nobody, 65534), and into a state directory
// that others may write. That user plants, under each name the daemon
// writes there, a hard link to a file of root's, a symbolic link to it and
// a FIFO. The file is root's but writable by others (0666): the kernel's
// protected_hardlinks lets a user link only a file it may read and write,
// so this is the file a planted link can reach; what the test shows is that
// root neither writes into it nor changes its mode, that no FIFO stops the
// daemon, and that the figures are written where the name was only a stale
// temporary one. A refused state directory (0777) gets nothing written or
// read, and the daemon says so once.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "sim/binary_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr char kScript[] = R"SH(
mkdir -p "$w/p/bin" "$w/p/etc" "$w/p/var/lib/prometheus/node-exporter" "$w/p/var/lib/skavreld"
printf '#!/bin/sh\necho $$ >>"%s/smartd.pids"\nexec sleep 60\n' "$w" >"$w/p/bin/smartd"
chmod 755 "$w/p/bin/smartd" "$w" "$w/p" "$w/p/var" "$w/p/var/lib" "$w/p/var/lib/prometheus"
m="$w/p/var/lib/prometheus/node-exporter"
s="$w/p/var/lib/skavreld"
chown 65534:65534 "$m"
victim="$w/p/var/lib/victim"
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# The daemon's lines: a listener on the private /dev/log.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
out = open(sys.argv[1], "ab", 0)
while True:
    out.write(s.recv(65536).rstrip(b"\0\n") + b"\n")
' "$w/log" &
listener=$!
i=0; while [ ! -S /dev/log ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done

run_daemon() {  # until it sleeps (its start done), then ended
    "$bin" -f -p "$w/p" ops@example.org </dev/null >/dev/null 2>&1 &
    d=$!
    i=0
    while ! tr '\0' ' ' </proc/$d/cmdline 2>/dev/null | grep -q sleeping && [ $i -lt 150 ]; do
        sleep 0.1; i=$((i + 1))
    done
    kill -0 $d 2>/dev/null && echo "$1_alive=1" || echo "$1_alive=0"
    tr '\0' ' ' </proc/$d/cmdline 2>/dev/null | grep -q sleeping && echo "$1_started=1" || echo "$1_started=0"
    kill -9 $d; wait $d 2>/dev/null
    for p in $(cat "$w/smartd.pids" 2>/dev/null); do kill $p 2>/dev/null; done
    rm -f "$w/smartd.pids" /run/skavreld.lock
}
victim_ok() { echo "$1_victim=$(stat -c '%a %u' "$victim") $(cat "$victim")"; }

for kind in link symlink fifo; do
    for name in skavreld.prom.tmp skavreld.prom; do
        rm -f "$victim" "$m"/*
        printf 'root own\n' >"$victim"; chmod 666 "$victim"
        case $kind in
        link) nobody ln "$victim" "$m/$name" ;;
        symlink) nobody ln -s "$victim" "$m/$name" ;;
        fifo) nobody mkfifo "$m/$name" ;;
        esac
        [ -e "$m/$name" ] || [ -L "$m/$name" ] || echo "${kind}_${name}_planted=0"
        run_daemon "${kind}_${name}"
        victim_ok "${kind}_${name}"
        if [ -f "$m/skavreld.prom" ] && [ ! -L "$m/skavreld.prom" ] && [ "$(stat -c %h "$m/skavreld.prom")" = 1 ] &&
            grep -q '^skavreld_start_timestamp_seconds ' "$m/skavreld.prom"; then
            echo "${kind}_${name}_metrics=written"
        else
            echo "${kind}_${name}_metrics=not"
        fi
    done
done
grep -c 'refusing to replace' "$w/log" | sed 's/^/refusals=/'

# A state directory anyone may write, with an inventory and a disk's state
# planted by nobody.
rm -f "$victim" "$m"/* "$s"/*
printf 'root own\n' >"$victim"; chmod 666 "$victim"
chmod 777 "$s"
nobody ln "$victim" "$s/inventory.tmp"
nobody ln -s "$victim" "$s/inventory"
nobody sh -c "printf 'planted\n' >'$s/disk-0123456789abcdef'"
run_daemon refused
victim_ok refused
echo "refused_files=$(ls -A "$s" | tr '\n' ' ')"
echo "refused_planted=$(cat "$s/disk-0123456789abcdef")"
echo "refused_said=$(grep -c "ignoring state directory $s: writable by group or others: no inventory or state is read or written there" "$w/log")"
echo "refused_inventory_line=$(grep -c "can't write the inventory" "$w/log")"
kill $listener
echo done=1
)SH";

TEST(FilesBinary, PlantedNamesAndARefusedStateDirectoryLeaveRootsFilesAlone) {
    sim::ScriptRun r = sim::run_in_namespace("files_binary", SKAVRELD_BINARY, kScript);
    auto& kv = r.kv;
    ASSERT_EQ(kv["done"], "1") << r.out;
    for (const char* kind : {"link", "symlink", "fifo"}) {
        for (const char* name : {"skavreld.prom.tmp", "skavreld.prom"}) {
            const std::string at = std::string(kind) + "_" + name;
            SCOPED_TRACE(at);
            EXPECT_EQ(kv[at + "_planted"], "") << "could not plant";
            EXPECT_EQ(kv[at + "_alive"], "1") << r.out;
            EXPECT_EQ(kv[at + "_started"], "1") << "the start did not end: " << r.out;
            EXPECT_EQ(kv[at + "_victim"], "666 0 root own");
            // A stale temporary name is replaced; the live name is not ours to replace.
            EXPECT_EQ(kv[at + "_metrics"], std::string(name) == "skavreld.prom.tmp" ? "written" : "not");
        }
    }
    EXPECT_EQ(kv["refusals"], "3") << "one line for each name refused";
    EXPECT_EQ(kv["refused_alive"], "1");
    EXPECT_EQ(kv["refused_started"], "1");
    EXPECT_EQ(kv["refused_victim"], "666 0 root own");
    EXPECT_EQ(kv["refused_files"], "disk-0123456789abcdef inventory inventory.tmp ");
    EXPECT_EQ(kv["refused_planted"], "planted");
    EXPECT_EQ(kv["refused_said"], "1") << r.out;
    EXPECT_EQ(kv["refused_inventory_line"], "0");
    fs::remove_all(r.dir);
}

}  // namespace
