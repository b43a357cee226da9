// A process that logs a fatal line to standard output, for the test that the
// line reaches a pipe before the abort.
#include "util/log.h"

int main() {
    constexpr char kModule[] = "skavrel";
    set_use_syslog(0);
    LOGMSG("main", LOG_INFO_LEVEL, "before the end");
    LOGMSG("main", LOG_FATAL_LEVEL, "the end");
    return 0;
}
