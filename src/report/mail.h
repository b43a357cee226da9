// The verifier's findings by mail: a message composed from what the disk and
// the pass say, handed to the mail system's standard interface,
// /usr/sbin/sendmail, in a child process that is waited for a bounded time.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "state/verify_state.h"

inline constexpr char kSendmail[] = "/usr/sbin/sendmail";
// How long a transport may take to accept a message before it is killed.
inline constexpr std::int64_t kMailBoundNs = 30'000'000'000;

// What happened to the disk.
enum class MailKind {
    Unreadable,     // this pass met its first unreadable blocks
    PassCompleted,  // a pass that met unreadable blocks has completed
    Gone,           // the disk has gone away
};

// The disk as the inventory knows it. Model, serial and firmware are what
// the disk said, and are treated as such.
struct MailDisk {
    std::string device;     // block device, e.g. /dev/sdb
    std::string smart_dev;  // as smartd is given it, e.g. "/dev/sdb -d ata"
    std::string model;
    std::string serial;
    std::string firmware;
    std::uint64_t capacity = 0;  // bytes
    std::uint32_t block_size = 0;  // logical; 0: the pass's, else unknown
};

struct Mail {
    std::vector<std::string> argv;  // kSendmail, -oi, --, each recipient
    std::string message;            // headers, a blank line, the body
};

// The mail about kind on disk, from host, to the comma-separated list
// recipients, dated date (wall-clock seconds). p is the pass as it stands;
// detail says why, where the kind has a reason (the errno text of a disk
// gone away). Pure: it reaches nothing.
Mail compose_mail(std::string_view host, std::string_view recipients, const MailDisk& disk, MailKind kind,
                  const VerifyProgress& p, std::uint64_t date, std::string_view detail = {});

// "Tue, 15 Dec 2026 13:05:43 +0000"
std::string mail_date(std::uint64_t seconds);

// Device text made fit for a mail: valid UTF-8, no control character or line
// break (each replaced by U+FFFD, as is every invalid byte), blanks at either
// end dropped, at most max_chars characters.
std::string mail_text(std::string_view s, std::size_t max_chars);

// The machine's host name, through the seam; "localhost" if it has none.
std::string mail_host();

// Hands mail to the transport through the seam and waits for it, killing it
// after bound_ns. Empty: accepted; otherwise why not, for a log line.
// stop, when given, is a flag a signal handler sets: once it is set the
// transport has kStopGraceNs more to finish before it is killed, so that a
// stop is never held up for the whole bound.
inline constexpr std::int64_t kStopGraceNs = 2'000'000'000;
std::string send_mail(const Mail& mail, std::int64_t bound_ns = kMailBoundNs,
                      const volatile std::sig_atomic_t* stop = nullptr);

// Why one member of a comma-separated address list cannot be handed on (to
// the transport as an argument here, or unquoted by smartd's mailer to
// mail): "is empty", "begins with '-'", "holds a blank" or "holds a control
// character"; null when it can. The daemon refuses a list with any such
// member at its start; compose_mail drops them.
const char* address_fault(std::string_view member);

// "unreadable blocks", "pass completed", "gone away": for log lines.
const char* mail_kind_name(MailKind kind);
