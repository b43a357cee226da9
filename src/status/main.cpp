#include "status/status.h"

// The build gives the prefix the installed service runs the daemon with
// (SKAVRELD_PREFIX), so that the command typed bare reads that daemon's state.
int main(int argc, char** argv) { return status_main(argc, argv, SKAVRELD_STATUS_PREFIX); }
