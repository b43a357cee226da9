/*
 * Sends warnings about disks by mail and books each outcome in the disk's VerifyProgress, so that
 * what is still pending decides what is tried again. deliver keeps the books for one attempt; the
 * outbox for gone disks wraps it, reading the promise from the state directory before an attempt
 * and writing it back after. Warnings not accepted wait in a list in memory, which take_on and
 * resume fill and try_due works off. Due times are kept in wall-clock seconds, since they outlive
 * a restart, while try_due returns a monotonic time to wait for.
 */
#include "report/outbox.h"

#include <algorithm>
#include <optional>
#include <ctime>
#include <dirent.h>
#include <iterator>

#include "report/metrics.h"
#include "util/fd.h"
#include "util/machine.h"

namespace {

// A time before 1970 becomes 0; cast to unsigned as it is, it would turn into a huge number and
// make every pending warning look due.
std::uint64_t wall_s() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
}

std::int64_t now_ns() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The checked state directory, or nothing where there is none to trust.
std::optional<sk::Fd> state_dir_of(const Settings& settings) {
    if (settings.state_dir.empty())
        return std::nullopt;
    StateDir d = daemon_state_dir(settings);
    if (d.fd < 0)
        return std::nullopt;
    return std::optional<sk::Fd>(std::in_place, d.fd);
}

// The disk's state, read from the checked state directory: false where the
// disk keeps none or it cannot be read. dir then holds the directory.
bool load_disk_state(const Settings& settings, const DiskIdentity& id, std::optional<sk::Fd>& dir,
                     VerifyProgress& p) {
    if (!(dir = state_dir_of(settings)))
        return false;
    std::string text;
    // load_state_at also succeeds with an empty text, for what is not a regular file; the parser
    // refuses that, so p is written only from a whole state of this very disk.
    return load_state_at(dir->get(), state_file_name(id), text) == 0 && parse_state(text, id, p) == StateCheck::Ok;
}

}  // namespace

std::uint64_t retry_after(std::uint64_t failed) {
    // Clamped to 1..4 before indexing: 0 and 1 failures give 60 seconds, 2 give 300, 4 or more
    // give 3600.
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
        if (kind == MailKind::PassCompleted) {
            // It told what the passes before it met, too.
            p.pending &= ~static_cast<std::uint32_t>(kPendingUnreadableLost);
            p.held_passes = p.held_bad_blocks = p.held_bad_runs = p.held_skipped_blocks = 0;
            p.held_ranges.clear();
            p.held_pass_started = p.held_completed = 0;
        }
        // The kinds share one schedule. While another warning is pending the count stays, so after
        // two failures its next one still waits 900 seconds, not 60.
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
    // The failure is counted before the wait is looked up: a first failure that ends at second
    // 1000 sets next_mail to 1060.
    p.next_mail = static_cast<std::uint64_t>(std::max<time_t>(now.tv_sec, 0)) + retry_after(p.mail_tries);
    return Delivery::Refused;
}

Delivery GoneOutbox::attempt(const Settings& settings, GoneMail& g, std::string& why) {
    // The mail is composed from blank progress with the block size alone; the figures of the
    // disk's pass stay out of it.
    VerifyProgress mail_state;
    mail_state.block_size = g.disk.block_size;
    const Mail mail = compose_mail(settings.host, settings.recipients, g.disk, MailKind::Gone, mail_state, wall_s(),
                                   "not found by the probe");
    // The state may have changed since: its promise is read afresh, and the
    // outcome saved back.
    std::optional<sk::Fd> dir;
    VerifyProgress p = g.promise;
    // load_disk_state leaves p alone unless the file parses, so on failure the promise in memory
    // stands. dir may be open even then; it is dropped so that nothing is written over a state
    // that could not be read.
    if (g.keeps_state && load_disk_state(settings, g.id, dir, p))
        p.pending |= kPendingGone;
    else
        dir.reset();
    const Delivery d = deliver(mail, MailKind::Gone, p, why);
    // A refusal is saved as well as an acceptance: the first keeps the count and due time across a
    // restart, the second clears the bit that would make resume send the mail again.
    if (dir)
        save_state_at(dir->get(), state_file_name(g.id), format_state(g.id, p), false, settings.state_dir);
    g.promise = p;
    return d;
}

Delivery GoneOutbox::take_on(const Settings& settings, const Thing& disk, std::string& why) {
    GoneMail g;
    g.keeps_state = !settings.state_dir.empty() && verify_identity(disk, g.id);
    // Taken on and pending before the mail goes, as the verifier does: it
    // is sent at least once, and no one else sends it.
    std::optional<sk::Fd> dir;
    if (g.keeps_state && load_disk_state(settings, g.id, dir, g.promise)) {
        g.promise.mailed |= kMailedGone;
        g.promise.pending |= kPendingGone;
        save_state_at(dir->get(), state_file_name(g.id), format_state(g.id, g.promise), false, settings.state_dir);
    }
    // Set here too for a disk without a readable state, whose promise lives in g alone.
    g.promise.pending |= kPendingGone;
    auto str = [](const char* s) { return std::string(s ? s : ""); };
    g.disk = {disk.block_dev ? disk.block_dev : "(none)", str(disk.smart_dev), str(disk.model), str(disk.serial),
              str(disk.firmware), disk.capacity, g.promise.block_size};
    const Delivery d = attempt(settings, g, why);
    if (d != Delivery::Accepted)
        mails_.push_back(std::move(g));
    return d;
}

bool GoneOutbox::reported(const Settings& settings, const Thing& disk) {
    DiskIdentity id;
    std::optional<sk::Fd> dir;
    VerifyProgress p;
    // Both bits count: take_on sets mailed before the mail goes, so mailed with pending still set
    // means that it is not out yet.
    return verify_identity(disk, id) && load_disk_state(settings, id, dir, p) && (p.mailed & kMailedGone) != 0 &&
           (p.pending & kPendingGone) == 0;
}

void GoneOutbox::resume(const Settings& settings, const std::vector<DiskIdentity>& present) {
    const std::optional<sk::Fd> dir = state_dir_of(settings);
    if (!dir)
        return;
    sk::Machine& m = sk::machine();
    std::vector<std::string> names;
    DIR* listing = m.opendir(settings.state_dir.c_str());
    if (listing == nullptr)
        return;
    while (dirent* e = m.readdir(listing))
        names.emplace_back(e->d_name);
    m.closedir(listing);
    // readdir promises no order; sorting gives the same order of attempts at every start.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // State names hold no dot, so this also passes over the .tmp files beside them.
        if (name.rfind("disk-", 0) != 0 || name.find('.') != std::string::npos)
            continue;
        std::string text;
        GoneMail g;
        // Only a file under its own identity's name speaks for that disk.
        if (load_state_at(dir->get(), name, text) != 0 || !parse_state_any(text, g.id, g.promise) ||
            (g.promise.pending & kPendingGone) == 0 || state_file_name(g.id) != name ||
            std::find(present.begin(), present.end(), g.id) != present.end())
            continue;
        g.disk = {g.promise.device, "", g.id.model, g.id.serial, "", g.id.capacity, g.promise.block_size};
        g.keeps_state = true;
        // Changed in memory only: attempt reads the saved count back, so another failure goes on
        // with the longer waits.
        g.promise.next_mail = 0;  // a restart is a fresh chance
        mails_.push_back(std::move(g));
    }
}

std::int64_t GoneOutbox::try_due(const Settings& settings, const std::vector<DiskIdentity>& present,
                                 std::vector<Delivered>& delivered) {
    std::int64_t next = -1;
    for (auto it = mails_.begin(); it != mails_.end();) {
        if (std::find(present.begin(), present.end(), it->id) != present.end()) {
            it = mails_.erase(it);
            continue;
        }
        if (delivery_due(it->promise, wall_s())) {
            // Taken before the attempt, because an acceptance can set mail_tries back to 0.
            const std::uint64_t tries = it->promise.mail_tries;
            std::string why;
            if (attempt(settings, *it, why) == Delivery::Accepted) {
                if (tries != 0)
                    delivered.push_back({it->disk, tries});
                it = mails_.erase(it);
                continue;
            }
        }
        const std::uint64_t w = wall_s();
        // Carries the wall-clock due time over to the monotonic clock: 300 seconds ahead becomes
        // now plus 300 * 10^9 ns, and a time already past becomes now.
        const std::int64_t at =
            now_ns() + (it->promise.next_mail > w ? static_cast<std::int64_t>(it->promise.next_mail - w) : 0) *
                           1'000'000'000;
        if (next < 0 || at < next)
            next = at;
        ++it;
    }
    return next;
}
