// The real binary against the real lock, in a private mount namespace with
// tmpfs on /dev and /run: the machine's own /run and disks are never reached.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "sim/binary_harness.h"
#include "sim/text.h"

namespace {

namespace fs = std::filesystem;

// Runs in the namespace (sim::run_in_namespace: $bin the binary, $w the work
// directory); prints key=value lines. The smartd stand-in records its pid and
// the files it holds.
constexpr char kScript[] = R"SH(
mkdir -p "$w/p/bin" "$w/p/etc"
cat >"$w/p/bin/smartd" <<EOT
#!/bin/sh
ls -l /proc/\$\$/fd >"$w/smartd.fds.\$\$" 2>&1
echo \$\$ >>"$w/smartd.pids"
exec sleep 60
EOT
chmod 755 "$w/p/bin/smartd"

wait_smartd() {  # wait_smartd N: until N stand-ins have started
    i=0
    while [ "$(cat "$w/smartd.pids" 2>/dev/null | wc -l)" -lt "$1" ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i + 1))
    done
}

"$bin" -f -p "$w/p" ops@example.org </dev/null >/dev/null 2>&1 &
first=$!
wait_smartd 1
echo smartd1_lock=$(cat "$w"/smartd.fds.* | grep -c skavreld.lock)
echo daemon_lock=$(ls -l /proc/$first/fd 2>/dev/null | grep -c skavreld.lock)

"$bin" -p "$w/p" ops@example.org >"$w/second.out" 2>"$w/second.err"
echo second=$?
"$bin" -f -p "$w/p" ops@example.org >/dev/null 2>"$w/second-f.err"
echo second_f=$?
"$bin" -l -p "$w/p" >"$w/list.out" 2>&1
echo list=$?

# The first daemon dies; its smartd lives on and must not keep a new start out.
kill -9 $first; wait $first 2>/dev/null
"$bin" -f -p "$w/p" ops@example.org </dev/null >/dev/null 2>"$w/third.err" &
third=$!
wait_smartd 2
echo smartds=$(wc -l <"$w/smartd.pids")
kill -0 $third 2>/dev/null && echo third=running || echo third=ended
kill -9 $third; wait $third 2>/dev/null
for p in $(cat "$w/smartd.pids"); do kill $p 2>/dev/null; done
echo done=1
)SH";

const std::string kRefusal =
    "skavreld: another skavreld is running (its daemon or verifiers hold /run/skavreld.lock); not starting\n";

TEST(InstanceBinary, SecondStartRefusedSmartdNeverHoldsTheLock) {
    sim::ScriptRun r = sim::run_in_namespace("instance_binary", SKAVRELD_BINARY, kScript);
    const fs::path& w = r.dir;
    auto& kv = r.kv;
    ASSERT_EQ(kv["done"], "1") << r.out;

    const std::string& refusal = kRefusal;
    EXPECT_EQ(kv["daemon_lock"], "1") << "the foreground daemon holds the lock";
    EXPECT_EQ(kv["smartd1_lock"], "0") << "smartd inherited the lock";
    EXPECT_EQ(kv["second"], "1");
    EXPECT_EQ(sim::read_file(w / "second.err"), refusal);
    EXPECT_EQ(sim::read_file(w / "second.out"), "");
    EXPECT_EQ(kv["second_f"], "1");
    EXPECT_EQ(sim::read_file(w / "second-f.err"), refusal);
    EXPECT_EQ(kv["list"], "0");
    EXPECT_NE(sim::read_file(w / "list.out").find("would run"), std::string::npos);
    // With the first daemon gone, its smartd still running, a start works.
    EXPECT_EQ(kv["smartds"], "2");
    EXPECT_EQ(kv["third"], "running");
    EXPECT_EQ(sim::read_file(w / "third.err"), "");
    fs::remove_all(w);
}

// Started with descriptors 0-2 closed, detached or in the foreground: the
// lock is above them and a second start is refused. The detached daemon is
// short-lived here (no disks, no verifiers) and would end at a moment of its
// own; a FIFO mounted over smartd.conf holds it, detached and locked, in its
// open of the configuration until the test has made the second start.
constexpr char kClosedScript[] = R"SH(
mkdir -p "$w/p/bin" "$w/p/etc"
printf '#!/bin/sh\nexit 0\n' >"$w/p/bin/smartd"
chmod 755 "$w/p/bin/smartd"
lock_fd() { sed -n 's|.* \([0-9]*\) -> /run/skavreld.lock$|\1|p' "$1"; }
# The skavreld process with this lock file open: only skavreld processes are
# looked at (every descriptor of a busy machine takes minutes in a shell),
# and by the file itself, since a daemon of another namespace has a lock of
# the same name.
holder() {
    [ -e /run/skavreld.lock ] || return
    want=$(stat -c %d:%i /run/skavreld.lock)
    for p in $(pgrep -x skavreld); do
        for f in /proc/$p/fd/*; do
            [ "$(stat -L -c %d:%i "$f" 2>/dev/null)" = "$want" ] && { echo $p; return; }
        done
    done
}
mkfifo "$w/conf.fifo"
: >"$w/p/etc/smartd.conf"
mount --bind "$w/conf.fifo" "$w/p/etc/smartd.conf" || echo setup=no-bind

"$bin" -p "$w/p" ops@example.org <&- >&- 2>&-
echo bg_first=$?
i=0; bg=; while [ -z "$bg" ] && [ $i -lt 100 ]; do bg=$(holder); [ -n "$bg" ] || sleep 0.1; i=$((i + 1)); done
ls -l /proc/$bg/fd >"$w/bg.fds" 2>&1
"$bin" -p "$w/p" ops@example.org >"$w/bg-second.out" 2>"$w/bg-second.err"
echo bg_second=$?
echo bg_lock_fd=$(lock_fd "$w/bg.fds")
# Read, the configuration lets the detached daemon go on to its end.
timeout 10 cat "$w/p/etc/smartd.conf" >/dev/null
i=0; while [ -n "$bg" ] && [ -d /proc/$bg ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
umount "$w/p/etc/smartd.conf"

"$bin" -f -p "$w/p" ops@example.org <&- >&- 2>&- &
fg=$!
i=0; while ! ls -l /proc/$fg/fd 2>/dev/null | grep -q skavreld.lock && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
ls -l /proc/$fg/fd >"$w/fg.fds" 2>&1
echo fg_lock_fd=$(lock_fd "$w/fg.fds")
echo fg_std=$(readlink /proc/$fg/fd/0 /proc/$fg/fd/1 /proc/$fg/fd/2 | tr '\n' ' ')
"$bin" -p "$w/p" ops@example.org >"$w/fg-second.out" 2>"$w/fg-second.err"
echo fg_second=$?
kill -9 $fg; wait $fg 2>/dev/null
echo done=1
)SH";

TEST(InstanceBinary, StartedWithStandardDescriptorsClosedKeepsTheLock) {
    sim::ScriptRun r = sim::run_in_namespace("instance_binary", SKAVRELD_BINARY, kClosedScript);
    const fs::path& w = r.dir;
    auto& kv = r.kv;
    ASSERT_EQ(kv["done"], "1") << r.out;

    EXPECT_NE(kv["setup"], "no-bind");
    EXPECT_EQ(kv["bg_first"], "0");
    EXPECT_EQ(kv["bg_second"], "1") << "the detached daemon ran unlocked";
    EXPECT_EQ(sim::read_file(w / "bg-second.err"), kRefusal);
    EXPECT_GE(std::atoi(kv["bg_lock_fd"].c_str()), 3) << sim::read_file(w / "bg.fds");
    EXPECT_GE(std::atoi(kv["fg_lock_fd"].c_str()), 3) << sim::read_file(w / "fg.fds");
    EXPECT_EQ(kv["fg_std"], "/dev/null /dev/null /dev/null");
    EXPECT_EQ(kv["fg_second"], "1");
    EXPECT_EQ(sim::read_file(w / "fg-second.err"), kRefusal);
    fs::remove_all(w);
}

// A start by the service manager that waits for the lock, sent reloads
// during the wait (a disk dropping off makes udev ask for them): it lives
// on, takes the lock once it is free and starts.
constexpr char kReloadScript[] = R"SH(
mkdir -p "$w/p/bin" "$w/p/etc"
printf '#!/bin/sh\necho $$ >>"%s/smartd.pids"\nexec sleep 60\n' "$w" >"$w/p/bin/smartd"
chmod 755 "$w/p/bin/smartd"

# An earlier run's verifier that still holds the lock.
( exec 9>/run/skavreld.lock; flock 9; exec sleep 60 ) &
holder=$!
i=0; while flock -n /run/skavreld.lock true && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
SKAVRELD_LOCK_WAIT=30 "$bin" -f -p "$w/p" ops@example.org </dev/null >/dev/null 2>"$w/d.err" &
d=$!
sleep 1.5
i=0
while [ $i -lt 5 ]; do kill -HUP $d; sleep 0.2; i=$((i + 1)); done
kill -0 $d 2>/dev/null && echo during_wait=running || echo during_wait=ended
[ -e "$w/smartd.pids" ] && echo started_early=1 || echo started_early=0
kill $holder; wait $holder 2>/dev/null
i=0; while [ ! -s "$w/smartd.pids" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
echo smartd=$(wc -l <"$w/smartd.pids" 2>/dev/null)
kill -0 $d 2>/dev/null && echo after=running || { wait $d; echo after=ended-$?; }
kill -9 $d; wait $d 2>/dev/null
for p in $(cat "$w/smartd.pids" 2>/dev/null); do kill $p 2>/dev/null; done
echo done=1
)SH";

TEST(InstanceBinary, AReloadDuringTheLockWaitIsNoDeath) {
    sim::ScriptRun r = sim::run_in_namespace("instance_binary", SKAVRELD_BINARY, kReloadScript);
    auto& kv = r.kv;
    ASSERT_EQ(kv["done"], "1") << r.out;
    EXPECT_EQ(kv["during_wait"], "running") << "SIGHUP ended the waiting start";
    EXPECT_EQ(kv["started_early"], "0") << "it did not wait for the lock";
    EXPECT_EQ(kv["smartd"], "1") << "the start did not go on once the lock was free";
    EXPECT_EQ(kv["after"], "running");
    EXPECT_EQ(sim::read_file(r.dir / "d.err"), "");
    fs::remove_all(r.dir);
}

}  // namespace
