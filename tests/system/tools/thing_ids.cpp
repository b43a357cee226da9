// thing_ids: the disks the daemon's scan finds on this machine, one line each,
// "id NODE UNIQUE-ID" ("-" for none), for a guest to compare with what the
// kernel reports of the same disks. The scan's own lines come first, as logged.
#include <cstdio>

#include "discovery/scan.h"
#include "disk/thing.h"
#include "util/util.h"

int main() {
    scan();
    for (Thing* t = thing_first(); t; t = thing_next(t))
        std::printf("id %s %s\n", none_if_null(t->block_dev), t->unique_id ? t->unique_id : "-");
    return 0;
}
