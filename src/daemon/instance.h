// One daemon per machine: the lock that a second start meets.
#pragma once

// Machine-wide, whatever the prefix: two daemons with different prefixes
// would still verify the same disks. /run is emptied at boot.
extern const char kInstanceLock[];

// Takes the lock for this process and the verifiers it forks, or tells why
// not on standard error and in the system log and exits with status 1.
// Programs started by exec never hold it.
void instance_lock();
