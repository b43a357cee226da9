/*
 * Writes the preamble and a test's body to one script, runs it to its end through a pipe, then
 * parses the collected output into keys.
 */
#include "sim/binary_harness.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace sim {

namespace {

constexpr char kPreamble[] = R"SH(
set -u
bin=$1 w=$2
mount -t tmpfs none /dev && mount -t tmpfs none /run || { echo setup=failed; exit 0; }
mknod -m 666 /dev/null c 1 3
)SH";

// Splits at the first '=', so "a=b=c" gives a → "b=c"; lines without one are skipped and stay only
// in the raw output.
std::map<std::string, std::string> parse(const std::string& out) {
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    return kv;
}

}  // namespace

ScriptRun run_in_namespace(const std::string& name, const std::string& binary, const std::string& body) {
    std::string tmpl = "/tmp/" + name + ".XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl then holds the real path.
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "cannot make " << tmpl;
        return {};
    }
    ScriptRun r;
    r.dir = tmpl;
    {
        // The temporary stream closes at the semicolon, so the script is on disk before sh reads
        // it.
        std::ofstream(r.dir / "run.sh") << kPreamble << body;
    }
    std::string cmd = "unshare --mount --propagation private sh " + (r.dir / "run.sh").string() + " " + binary +
                      " " + r.dir.string() + " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            r.out.append(buf, n);
        pclose(p);
    }
    r.kv = parse(r.out);
    return r;
}

}  // namespace sim
