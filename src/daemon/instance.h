// One daemon per machine: the lock that a second start meets.
#pragma once

// Machine-wide, whatever the prefix: two daemons with different prefixes
// would still verify the same disks. /run is emptied at boot.
extern const char kInstanceLock[];

// The environment variable that makes a start wait for the lock: seconds,
// at most an hour. The service unit sets it; a start by hand has none.
extern const char kLockWaitVariable[];
// SKAVRELD_SCSI_SMART=1: SCSI disks get smartd lines by their SMART. Read once
// at start; any other value, or none, leaves it off.
extern const char kScsiSmartVariable[];
bool scsi_smart_wanted();

// The exit status when the lock is still held after the wait (EX_TEMPFAIL):
// the unit restarts on it, as it does not on status 1.
constexpr int kLockBusyStatus = 75;

// Takes the lock for this process and the verifiers it forks, or tells why
// not on standard error and in the system log and exits: status 1 at once,
// or kLockBusyStatus after the wait. Programs started by exec never hold it.
// The standard descriptors are made valid first, so that the lock never
// takes one of them.
void instance_lock();
