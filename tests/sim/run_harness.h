// Runs skavrel_main in-process on a simulated machine, as a launched process would.
#pragma once

#include <string>
#include <vector>

#include "sim/sim_machine.h"

namespace sim {

struct RunResult {
    Ended::How how = Ended::Exit;  // how the run ended; Exit with status for a return from main
    int status = 0;
    bool returned = false;  // main returned (status is its result)
    std::string out;        // standard output
    std::string err;        // standard error
    std::string args;       // the argument and environment block after the run: the title
};

// Resets the daemon's globals (disk list, counters, log switch, address, getopt),
// builds a contiguous argument block as the kernel does, runs skavrel_main and
// restores the environment. args excludes argv[0] ("skavreld"). A run whose
// last -p names no place under the temporary directory is refused as a test
// failure, so that no fault can write into the build machine's /usr/local.
RunResult run_skavreld(SimMachine& m, const std::vector<std::string>& args);

// Frees thing_list and resets the discovery globals.
void reset_daemon_globals();

}  // namespace sim
