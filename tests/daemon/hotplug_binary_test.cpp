// The real binary in the foreground, in a private mount namespace with tmpfs
// on /dev and /run, sent a burst of SIGHUPs as the service's reloads would:
// it stays alive and probes once the burst is over. A probe shows on the
// private /dev: the scan makes the 3ware controller nodes again.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char kScript[] = R"SH(
set -u
bin=$1 w=$2
mount -t tmpfs none /dev && mount -t tmpfs none /run || { echo setup=failed; exit 0; }
mknod -m 666 /dev/null c 1 3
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
    char tmpl[] = "/tmp/hotplug_binary.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path w = tmpl;
    {
        std::ofstream(w / "run.sh") << kScript;
    }
    std::string cmd = "unshare --mount --propagation private sh " + (w / "run.sh").string() + " " +
                      SKAVRELD_BINARY + " " + w.string() + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_EQ(kv["done"], "1") << out;
    EXPECT_EQ(kv["during_burst"], "waiting") << "a probe per request";
    EXPECT_EQ(kv["after_quiet"], "probed");
    EXPECT_EQ(kv["daemon"], "running") << "SIGHUP ended the daemon";
    fs::remove_all(w);
}

}  // namespace
