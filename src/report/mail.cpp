#include "report/mail.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/machine.h"
#include "util/util.h"

namespace {

// Device texts are cut here: longer than any model or serial there is, and
// short enough to keep every line of the mail readable.
constexpr std::size_t kFieldChars = 100;
// Host and device in the subject: together well inside a line.
constexpr std::size_t kSubjectPartChars = 64;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::int64_t kPollNs = 100'000'000;
// After the kill, how long the child may take to be reaped.
constexpr std::int64_t kReapNs = 1'500'000'000;
// A child that ran nothing: as a shell says "command not found".
constexpr int kExecFailed = 127;

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Code points that would break a line, or turn text around, on a screen.
bool unshowable(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the well-formed UTF-8 sequence at s[i] with its code point, or 0.
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; k++) {
        const unsigned char lo_k = k == 1 ? lo : 0x80;
        const unsigned char hi_k = k == 1 ? hi : 0xBF;
        if (b(k) < lo_k || b(k) > hi_k)
            return 0;
        cp = cp << 6 | (b(k) & 0x3F);
    }
    return len;
}

// Text for a header: printable ASCII only, at most max bytes.
std::string header_text(std::string_view s, std::size_t max) {
    std::string out;
    for (char ch : s.substr(0, max)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out += c >= 0x20 && c < 0x7F ? ch : '?';
    }
    return out;
}

std::vector<std::string> split_recipients(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view a = list.substr(0, comma);
        while (!a.empty() && a.front() == ' ')
            a.remove_prefix(1);
        while (!a.empty() && a.back() == ' ')
            a.remove_suffix(1);
        if (address_fault(a) == nullptr)
            out.emplace_back(a);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return out;
}

std::string or_unknown(std::string s) { return s.empty() ? "(not reported)" : s; }

std::string percent(std::uint64_t offset, std::uint64_t capacity) {
    if (capacity == 0)
        return "0%";
    const auto tenths = static_cast<std::uint64_t>(static_cast<unsigned __int128>(std::min(offset, capacity)) *
                                                   1000 / capacity);
    return fmt("%llu.%llu%%", ull(tenths / 10), ull(tenths % 10));
}

std::string disk_fields(const std::string& host, const MailDisk& disk, std::uint32_t block) {
    std::string capacity = fmt("%llu bytes (%s)", ull(disk.capacity), size_text(disk.capacity));
    std::string out;
    const auto line = [&](const char* name, const std::string& value) { out += fmt("%-20s", name) + value + "\n"; };
    line("Host:", host);
    line("Device:", mail_text(disk.device, kFieldChars));
    line("Model:", or_unknown(mail_text(disk.model, kFieldChars)));
    line("Serial number:", or_unknown(mail_text(disk.serial, kFieldChars)));
    line("Firmware:", or_unknown(mail_text(disk.firmware, kFieldChars)));
    line("Capacity:", capacity);
    line("Logical block size:", fmt("%u bytes", block));
    return out;
}

// The pass's unreadable blocks: the count, then the ranges kept, then how
// many more there were.
std::string unreadable_lines(const VerifyProgress& p, std::uint32_t block, const char* when) {
    std::string out = fmt("Unreadable blocks %s: %llu, in %llu range%s.\n", when, ull(p.bad_blocks),
                          ull(p.bad_runs), p.bad_runs == 1 ? "" : "s");
    if (!p.ranges.empty())
        out += fmt("Each range: its first block and how many, in %u-byte blocks, then its bytes.\n", block);
    for (const BlockRange& r : p.ranges) {
        const std::uint64_t from = r.first * block;
        const std::uint64_t to = (r.first + r.count) * block - 1;
        out += fmt("  block %llu, %llu block%s: bytes %llu to %llu\n", ull(r.first), ull(r.count),
                   r.count == 1 ? "" : "s", ull(from), ull(to));
    }
    if (p.bad_runs > p.ranges.size())
        out += fmt("  and %llu more range%s\n", ull(p.bad_runs - p.ranges.size()),
                   p.bad_runs - p.ranges.size() == 1 ? "" : "s");
    if (p.skipped_blocks != 0)
        out += fmt("Blocks of bad areas passed over unread %s: %llu.\n", when, ull(p.skipped_blocks));
    return out;
}

std::string pass_started(const VerifyProgress& p) {
    return p.pass_started != 0 ? "This pass started " + mail_date(p.pass_started) + ".\n" : "";
}

std::string smartctl_line(const MailDisk& disk) {
    const std::string& dev = disk.smart_dev.empty() ? disk.device : disk.smart_dev;
    return "   smartctl -x " + mail_text(dev, kFieldChars) + "\n";
}

std::string bad_disk_advice(const MailDisk& disk) {
    return "What to do:\n"
           "1. Look at the disk's own SMART data, as root:\n" +
           smartctl_line(disk) +
           "   (reallocated, pending and offline-uncorrectable sectors, the error logs).\n"
           "2. Back up what matters on this disk now, while the rest of it can still\n"
           "   be read.\n"
           "3. Replace the disk: blocks that a disk can no longer read are seldom\n"
           "   the last.\n";
}

std::int64_t now_ns() {
    timespec ts{};
    sk::machine().clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void nap() {
    timespec ts{0, kPollNs};
    sk::machine().clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// Whether a stop was asked for: then the deadline comes within the grace.
bool stopping(const volatile std::sig_atomic_t* stop, std::int64_t& deadline) {
    if (stop == nullptr || !*stop)
        return false;
    deadline = std::min(deadline, now_ns() + kStopGraceNs);
    return true;
}

// Polls for the child's end until deadline; true when it was reaped.
bool wait_until(pid_t pid, std::int64_t deadline, int& status, int& wait_errno,
                const volatile std::sig_atomic_t* stop = nullptr) {
    bool stopped = false;
    for (;;) {
        const pid_t r = sk::machine().waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR) {
            wait_errno = errno;
            return false;
        }
        if (!stopped)
            stopped = stopping(stop, deadline);
        if (now_ns() >= deadline)
            return false;
        nap();
    }
}

std::string status_reason(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExecFailed)
        return fmt("%s could not be run (exit status %d)", kSendmail, kExecFailed);
    if (WIFEXITED(status))
        return fmt("%s exited with status %d", kSendmail, WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt("%s was killed by signal %d", kSendmail, WTERMSIG(status));
    return fmt("%s ended with wait status %d", kSendmail, status);
}

}  // namespace

std::string mail_date(std::uint64_t seconds) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr)
        return "Thu, 1 Jan 1970 00:00:00 +0000";
    return fmt("%s, %d %s %d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
               tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string mail_text(std::string_view s, std::size_t max_chars) {
    // Blanks are one byte in UTF-8, never part of a longer sequence.
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size() && chars < max_chars; chars++) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8_at(s, i, cp);
        if (len == 0 || unshowable(cp))
            out += kReplacement;
        else
            out.append(s.substr(i, len));
        i += len == 0 ? 1 : len;
    }
    return out;
}

std::string mail_host() {
    char name[256] = {};
    if (sk::machine().gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

const char* address_fault(std::string_view member) {
    if (member.empty())
        return "is empty";
    if (member[0] == '-')
        return "begins with '-'";
    for (char ch : member) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == ' ')
            return "holds a blank";
        if (c < 0x20 || c == 0x7F)
            return "holds a control character";
    }
    return nullptr;
}

const char* mail_kind_name(MailKind kind) {
    switch (kind) {
    case MailKind::Unreadable:
        return "unreadable blocks";
    case MailKind::PassCompleted:
        return "pass completed";
    case MailKind::Gone:
        return "gone away";
    }
    return "?";
}

namespace {

// When the next pass starts, by the schedule the state and the status
// command use: a pass that read ahead of its week rests until it is over.
std::string next_pass_text(const VerifyProgress& p, std::uint64_t date) {
    const std::uint64_t due = next_pass_due(p);
    const std::string then = due > date + 15 * 60 ? "on " + mail_date(due) : "in a few minutes";
    return "\nThe next pass starts " + then + "; if it meets unreadable blocks\nagain, it mails again.\n";
}

// The passes before this one whose completed-pass mail never went out (the
// mail system refused it until this one completed): what they met.
std::string held_lines(const VerifyProgress& p, std::uint32_t block) {
    VerifyProgress h;
    h.bad_blocks = p.held_bad_blocks;
    h.bad_runs = p.held_bad_runs;
    h.ranges = p.held_ranges;
    h.skipped_blocks = p.held_skipped_blocks;
    const bool one = p.held_passes == 1;
    const std::string started = p.held_pass_started != 0 ? mail_date(p.held_pass_started) : "at an unknown time";
    const std::string completed = p.held_completed != 0 ? mail_date(p.held_completed) : "at an unknown time";
    return (one ? "The mail about the pass before never went out: the mail system refused\n"
                  "it until this pass completed. That pass started " + started + "\n"
                  "and completed " + completed + ".\n"
                : fmt("The mails about the %llu passes before never went out: the mail system\n"
                      "refused them until this pass completed. The first of them started\n",
                      ull(p.held_passes)) +
                      started + ", the last completed " + completed + ". The ranges are the first's.\n") +
           unreadable_lines(h, block, one ? "in that pass" : "in those passes");
}

}  // namespace

Mail compose_mail(std::string_view host_name, std::string_view recipients, const MailDisk& disk, MailKind kind,
                  const VerifyProgress& p, std::uint64_t date, std::string_view detail) {
    Mail mail;
    const std::vector<std::string> to = split_recipients(recipients);
    mail.argv = {kSendmail, "-oi", "--"};
    mail.argv.insert(mail.argv.end(), to.begin(), to.end());

    const std::uint32_t block = disk.block_size != 0 ? disk.block_size : p.block_size != 0 ? p.block_size : 512;
    const std::string host = header_text(host_name, kSubjectPartChars);
    const std::string dev = header_text(disk.device, kSubjectPartChars);
    const std::string body_dev = mail_text(disk.device, kFieldChars);

    std::string subject;
    std::string body;
    switch (kind) {
    case MailKind::Unreadable:
        subject = "unreadable blocks on " + dev;
        body = "The weekly surface read of " + body_dev + " on " + host +
               " met blocks that the disk\n"
               "could not read. What was stored in them is lost unless it is kept\n"
               "elsewhere, and a disk that has begun to fail this way often fails further.\n\n" +
               disk_fields(host, disk, block) + "\n" + unreadable_lines(p, block, "so far in this pass") + "\n" +
               pass_started(p) + fmt("It has read %s of the disk, up to byte %llu.\n\n",
                                     percent(p.offset, disk.capacity).c_str(), ull(p.offset)) +
               bad_disk_advice(disk) +
               "\nThis mail comes at most once a pass. When the pass completes, another\n"
               "gives the whole of what it met.\n";
        break;
    case MailKind::PassCompleted:
        if (p.bad_blocks == 0 && p.held_passes != 0) {
            // A clean pass, with what the passes before it met still untold.
            subject = fmt("%llu unreadable block%s on ", ull(p.held_bad_blocks), p.held_bad_blocks == 1 ? "" : "s") +
                      dev + ", verify pass completed";
            body = "The weekly surface read of " + body_dev + " on " + host +
                   " has completed a pass\n"
                   "that read every block, after " +
                   (p.held_passes == 1 ? "a pass" : "passes") + " that met blocks the disk could not read.\n\n" +
                   disk_fields(host, disk, block) + "\n" + held_lines(p, block) + "\n" + pass_started(p) +
                   "It has read the whole disk.\n\n" + bad_disk_advice(disk) + next_pass_text(p, date);
            break;
        }
        subject = fmt("%llu unreadable block%s on ", ull(p.bad_blocks), p.bad_blocks == 1 ? "" : "s") + dev +
                  ", verify pass completed";
        body = "The weekly surface read of " + body_dev + " on " + host +
               " has completed. It met blocks\n"
               "that the disk could not read.\n\n" +
               disk_fields(host, disk, block) + "\n" + unreadable_lines(p, block, "in this pass") + "\n" +
               pass_started(p) + "It has read the whole disk.\n" +
               ((p.pending & kPendingUnreadableLost)
                    ? "The earlier mail about this pass's first unreadable blocks never went out:\n"
                      "the mail system refused it until the pass completed.\n"
                    : "") +
               (p.held_passes != 0 ? "\n" + held_lines(p, block) : "") + "\n" + bad_disk_advice(disk) +
               next_pass_text(p, date);
        break;
    case MailKind::Gone: {
        subject = dev + " has gone away";
        const std::string why = detail.empty() ? "" : " (" + mail_text(detail, kFieldChars) + ")";
        body = "The verifier of " + body_dev + " on " + host + " can no longer reach the disk" + why +
               "\n"
               "and has ended. A disk drops off like this when it is pulled or powered\n"
               "off, when its cable, port or controller fails, or when it has died.\n\n" +
               disk_fields(host, disk, block) + "\n" + pass_started(p) +
               fmt("It had read %s of the disk, up to byte %llu.\n", percent(p.offset, disk.capacity).c_str(),
                   ull(p.offset)) +
               (p.bad_blocks != 0 ? unreadable_lines(p, block, "in this pass before") : "") +
               "\nWhat to do:\n"
               "1. If the disk was taken out on purpose, nothing.\n"
               "2. Otherwise look at what the kernel said about it (journalctl -k), and at\n"
               "   its cable and power.\n"
               "3. When it answers again, look at its SMART data, as root:\n" +
               smartctl_line(disk) +
               "   and back up what matters on it. A restart of skavreld\n"
               "   (systemctl restart skavreld) finds it and verifies it again.\n";
        break;
    }
    }

    std::string to_header;
    for (const std::string& a : to)
        to_header += (to_header.empty() ? "" : ", ") + a;
    mail.message = "To: " + to_header + "\n" + "Subject: skavreld on " + host + ": " + subject + "\n" +
                   "Auto-Submitted: auto-generated\n"
                   "MIME-Version: 1.0\n"
                   "Content-Type: text/plain; charset=UTF-8\n"
                   "Content-Transfer-Encoding: 8bit\n"
                   "Date: " +
                   mail_date(date) + "\n\n" + body;
    return mail;
}

std::string send_mail(const Mail& mail, std::int64_t bound_ns, const volatile std::sig_atomic_t* stop) {
    sk::Machine& m = sk::machine();
    if (mail.argv.size() <= 3)
        return "no recipient";
    if (m.access(kSendmail, X_OK) != 0)
        return fmt("%s: %s", kSendmail, std::strerror(errno));

    // Neither end may stay open in the transport beyond its input: a write
    // end held there would keep it waiting for the end of the message.
    int fds[2];
    if (m.pipe2(fds, O_CLOEXEC) != 0)
        return fmt("pipe: %s", std::strerror(errno));

    std::vector<char*> argv;
    for (const std::string& a : mail.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // SIGCHLD ignored would leave no status to wait for, and an ignored
    // signal stays ignored across exec, in the transport too.
    const sighandler_t old_chld = m.signal(SIGCHLD, SIG_DFL);
    const pid_t pid = m.fork();
    if (pid == 0) {
        m.dup2(fds[0], 0);
        // Nothing of the verifier's stays open in the transport and in what
        // it leaves behind (a delivery process): not its disk, not the lock
        // that tells a second daemon that this one runs.
        m.close_range(3, ~0U, 0);
        // The verifier's idle I/O class would starve the transport's spool writes.
        m.ioprio_set_none();
        m.execv(kSendmail, argv.data());
        // No atexit handler of the verifier's may run here.
        sk::end_exit_now(kExecFailed);
    }
    m.close(fds[0]);
    if (pid < 0) {
        const int e = errno;
        m.close(fds[1]);
        m.signal(SIGCHLD, old_chld);
        return fmt("fork: %s", std::strerror(e));
    }

    // The write must not wait for a transport that reads nothing, nor end
    // the verifier when a transport ends without reading.
    std::int64_t deadline = now_ns() + bound_ns;
    m.fcntl(fds[1], F_SETFL, m.fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
    const sighandler_t old_pipe = m.signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < mail.message.size()) {
        const ssize_t n = m.write(fds[1], mail.message.data() + done, mail.message.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN && (stopping(stop, deadline), now_ns() < deadline)) {
            nap();
        } else if (n < 0 && errno == EINTR) {
        } else {
            break;  // the transport has gone, or the bound has passed
        }
    }
    m.signal(SIGPIPE, old_pipe);
    m.close(fds[1]);

    int status = 0;
    int wait_errno = 0;
    std::string reason;
    if (!wait_until(pid, deadline, status, wait_errno, stop)) {
        if (wait_errno != 0) {
            reason = fmt("waitpid: %s", std::strerror(wait_errno));
        } else {
            m.kill(pid, SIGKILL);
            // Reaped here; one that outlives this is reaped by the kernel
            // when it ends, SIGCHLD being ignored again by then, or by the
            // foreground daemon, which reaps every child between its steps.
            wait_until(pid, now_ns() + kReapNs, status, wait_errno);
            if (stop != nullptr && *stop)
                reason = fmt("%s was killed, a stop being asked for before it finished", kSendmail);
            else
                reason = fmt("%s did not finish within %lld s and was killed", kSendmail,
                             static_cast<long long>(bound_ns / 1'000'000'000));
        }
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        reason = status_reason(status);
    } else if (done < mail.message.size()) {
        reason = fmt("%s took %zu of the message's %zu bytes", kSendmail, done, mail.message.size());
    }
    m.signal(SIGCHLD, old_chld);
    return reason;
}
