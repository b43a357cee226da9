// The real binary in the foreground, in a private mount namespace with tmpfs
// on /dev and /run, sent a burst of SIGHUPs as the service's reloads would:
// it stays alive and probes once the burst is over. A probe shows on the
// private /dev: the scan makes the 3ware controller nodes again.
#include <filesystem>
#include <gtest/gtest.h>

#include "sim/binary_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr char kScript[] = R"SH(
mkdir -p "$w/p/bin" "$w/p/etc"
printf '#!/bin/sh\necho $$ >>"%s/smartd.pids"\nexec sleep 60\n' "$w" >"$w/p/bin/smartd"
chmod 755 "$w/p/bin/smartd"

"$bin" -f -p "$w/p" ops@example.org </dev/null >/dev/null 2>&1 &
d=$!
i=0
while [ ! -e /dev/twa3 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sleep 1
rm -f /dev/twe0
i=0
while [ $i -lt 25 ]; do kill -HUP $d; sleep 0.1; i=$((i + 1)); done
sleep 1
[ -e /dev/twe0 ] && echo during_burst=probed || echo during_burst=waiting
sleep 7
[ -e /dev/twe0 ] && echo after_quiet=probed || echo after_quiet=waiting
kill -0 $d 2>/dev/null && echo daemon=running || echo daemon=ended
kill -9 $d; wait $d 2>/dev/null
for p in $(cat "$w/smartd.pids" 2>/dev/null); do kill $p 2>/dev/null; done
echo done=1
)SH";

TEST(HotplugBinary, ABurstOfSighupsIsOneProbeAfterItAndTheDaemonLivesOn) {
    sim::ScriptRun r = sim::run_in_namespace("hotplug_binary", SKAVRELD_BINARY, kScript);
    auto& kv = r.kv;
    ASSERT_EQ(kv["done"], "1") << r.out;
    EXPECT_EQ(kv["during_burst"], "waiting") << "a probe per request";
    EXPECT_EQ(kv["after_quiet"], "probed");
    EXPECT_EQ(kv["daemon"], "running") << "SIGHUP ended the daemon";
    fs::remove_all(r.dir);
}

}  // namespace
