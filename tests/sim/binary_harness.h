// Runs a shell script that drives the real binary in a private mount
// namespace, with tmpfs on /dev and /run: the machine's own /dev and /run
// are never reached.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace sim {

struct ScriptRun {
    std::filesystem::path dir;              // the work directory, the script's $w; the test removes it
    std::string out;                        // all that the script printed, standard output and error
    std::map<std::string, std::string> kv;  // its key=value lines; of a key said twice, the last
};

// Makes a work directory /tmp/<name>.XXXXXX, writes the script there as
// run.sh and runs it as `unshare --mount --propagation private sh run.sh
// BINARY DIR`. The script is body after a preamble that sets -u, names the
// binary $bin and the work directory $w, mounts tmpfs on /dev and /run (or
// prints setup=failed and exits) and makes /dev/null there. A work
// directory that cannot be made is a test failure, and an empty result.
ScriptRun run_in_namespace(const std::string& name, const std::string& binary, const std::string& body);

}  // namespace sim
