// Promises to a person. A warning about a disk is taken on (pending) before
// its transport runs and stays pending until the transport accepts it: tried
// again on one schedule, kept across restarts in the disk's state, and never
// cleared by a later event. The verifier keeps its disk's promises, the
// daemon those of disks gone from the machine; both try them here.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/thing.h"
#include "util/settings.h"

#include "report/mail.h"
#include "state/verify_state.h"

// After the n-th failed attempt in a row (from 1), the next comes this many
// seconds on; the last step holds.
inline constexpr std::uint64_t kRetrySeconds[] = {60, 300, 900, 3600};
std::uint64_t retry_after(std::uint64_t failed);

// The order in which a disk's pending warnings are tried.
inline constexpr MailKind kDeliveryOrder[] = {MailKind::Gone, MailKind::Unreadable, MailKind::PassCompleted};

// Its bit of VerifyProgress::pending.
std::uint32_t pending_bit(MailKind kind);

// A disk's promises are fields of its state: pending, mail_tries,
// next_mail and mail_failures. True when one is pending and its attempt is
// due at now (wall-clock seconds).
bool delivery_due(const VerifyProgress& p, std::uint64_t now);

enum class Delivery {
    Accepted,  // the transport took it
    Refused,   // it failed or refused: tried again on the schedule
    Stopped,   // a stop killed the transport: nothing is counted
};

// One attempt at the mail of kind for the disk whose promises p holds.
// Accepted clears its bit (for a completed pass also the note that its
// first warning never went out, and the passes before it that it told of)
// and, once nothing is pending, the schedule. Refused counts a failed attempt and sets the next,
// counted from the attempt's end.
// why: the transport's reason when it was not accepted.
Delivery deliver(const Mail& mail, MailKind kind, VerifyProgress& p, std::string& why,
                 const volatile std::sig_atomic_t* stop = nullptr);

// The daemon's outbox: the gone-away warnings of disks that a probe found
// gone (their verifiers stopped) and of disks that an earlier run took on
// and never delivered, while the disk is not here. Each is pending in the
// disk's state, where it keeps one, until the transport takes it; a disk
// that comes back takes its warning along to its verifier.
class GoneOutbox {
public:
    // A disk that a probe found gone: taken on (pending in its state) and
    // tried at once; kept for the schedule when not accepted.
    Delivery take_on(const Settings& settings, const Thing& disk, std::string& why);
    // Its loss reported and delivered already (by its verifier, say).
    static bool reported(const Settings& settings, const Thing& disk);
    // At the daemon's start: the warnings still pending in the state
    // directory, of disks not present, all due at once.
    void resume(const Settings& settings, const std::vector<DiskIdentity>& present);
    // Delivered after failed attempts: for the log.
    struct Delivered {
        MailDisk disk;
        std::uint64_t tries = 0;
    };
    // Tries those due, drops those whose disk is present again; returns the
    // monotonic time the next is due, or -1.
    std::int64_t try_due(const Settings& settings, const std::vector<DiskIdentity>& present,
                         std::vector<Delivered>& delivered);
    void clear() { mails_.clear(); }

private:
    // What the disk was, since its record goes with the probe, and its
    // promise, as in the disk's state when it keeps one.
    struct GoneMail {
        MailDisk disk;
        DiskIdentity id;
        bool keeps_state = false;
        VerifyProgress promise;
    };
    static Delivery attempt(const Settings& settings, GoneMail& g, std::string& why);
    std::vector<GoneMail> mails_;
};
