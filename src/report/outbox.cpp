#include "report/outbox.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "util/machine.h"

std::uint64_t retry_after(std::uint64_t failed) {
    return kRetrySeconds[std::min<std::uint64_t>(std::max<std::uint64_t>(failed, 1), std::size(kRetrySeconds)) - 1];
}

std::uint32_t pending_bit(MailKind kind) {
    switch (kind) {
    case MailKind::Unreadable:
        return kPendingUnreadable;
    case MailKind::Gone:
        return kPendingGone;
    case MailKind::PassCompleted:
        return kPendingPassCompleted;
    }
    return 0;
}

bool delivery_due(const VerifyProgress& p, std::uint64_t now) {
    return (p.pending & kPendingWarnings) != 0 && now >= p.next_mail;
}

Delivery deliver(const Mail& mail, MailKind kind, VerifyProgress& p, std::string& why,
                 const volatile std::sig_atomic_t* stop) {
    why = send_mail(mail, kMailBoundNs, stop);
    if (why.empty()) {
        p.pending &= ~pending_bit(kind);
        if (kind == MailKind::PassCompleted)
            p.pending &= ~static_cast<std::uint32_t>(kPendingUnreadableLost);
        if (!(p.pending & kPendingWarnings)) {
            p.mail_tries = 0;
            p.next_mail = 0;
        }
        return Delivery::Accepted;
    }
    // Killed for a stop, the transport neither failed nor refused: the
    // warning waits for the next attempt, due at once.
    if (stop != nullptr && *stop)
        return Delivery::Stopped;
    timespec now{};
    sk::machine().clock_gettime(CLOCK_REALTIME, &now);
    p.mail_failures++;
    p.mail_tries++;
    p.next_mail = static_cast<std::uint64_t>(std::max<time_t>(now.tv_sec, 0)) + retry_after(p.mail_tries);
    return Delivery::Refused;
}
