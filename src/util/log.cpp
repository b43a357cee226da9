/*
 * Formats a log line and delivers it to the journal, the system log or standard output. logmsg
 * builds header and text, and to_journal splits them into the fields of an Entry, adding the disk
 * and block remembered in process-wide variables. If the journal does not take the entry, the same
 * line goes to syslog. The disk stays set until it is replaced or cleared, while the block lasts
 * for one line. A fatal line ends the process once it has been written.
 */
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/uio.h>
#include <syslog.h>

#include "util/machine.h"

int use_syslog = 1;

namespace {
constexpr int kBufSize = 1024;
constexpr int kMaxText = kBufSize - 2;  // room for the newline and the NUL

// Fresh ids, one per event; the catalog has an entry for each.
constexpr LogMessageId kMessageIds[] = {
    {"read error on %s at block %llu: %s", "09a6d192d2184545ac4a5e69fd519fbb"},
    {"verify of %s met %llu unreadable blocks", "b09d64974fe248e185518054f059917d"},
    {"%s has gone away (%s), its verifier ends", "6b600e28c6c5492ab3f2b20fc94001d1"},
    {"%s has gone away, its verifier is stopped", "6b600e28c6c5492ab3f2b20fc94001d1"},
    {"completed verify of %s", "76b9a3583af54a20b772e1992f031768"},
    {"resuming verify of %s at byte %llu", "65d0d6b6454246a7a50ddffb957cca59"},
    {kMailFailedFormat, "693f1d0cfa304263a5639146f542b8a6"},
    {kMailedAfterFormat, "1e6b47c4e63b477faefb5d86a7ad0570"},
    {"Can't open %s to write smart config", "7a46b0d8e1454b549f7ec0ba922a8689"},
    {"Can't write smart config %s: %s", "7a46b0d8e1454b549f7ec0ba922a8689"},
};

LogDisk current_disk;
// A separate flag, because 0 is a valid block number and cannot mean "none".
bool have_block = false;
std::uint64_t next_block = 0;

// Building a std::string from a null pointer is undefined, so null becomes empty here, and
// Entry::add then drops the field.
void assign(std::string& to, const char* from) { to = from != nullptr ? from : ""; }

// One journal entry: an item "NAME=value" per field. Each item is whole in
// its own iovec and sd_journal_sendv sends a value holding a newline in its
// binary-safe form, so no value, whatever its bytes, can start another field.
class Entry {
public:
    // Empty values and items beyond the sixteenth are dropped silently. to_journal adds at most
    // 12, so a few more fields fit before kMaxItems has to grow.
    void add(std::string_view name, std::string_view value) {
        if (count_ == kMaxItems || value.empty())
            return;
        std::string& item = items_[count_++];
        item.reserve(name.size() + 1 + value.size());
        item.append(name).append("=").append(value);
    }

    // The iovecs point into items_ and are not copies, so the strings must stay unchanged until
    // the call returns. The const_cast is there because iov_base is not a pointer to const.
    bool send() const {
        iovec iov[kMaxItems];
        for (int i = 0; i < count_; ++i)
            iov[i] = {const_cast<char*>(items_[i].data()), items_[i].size()};
        return sk::machine().journal_sendv(iov, count_) >= 0;
    }

private:
    static constexpr int kMaxItems = 16;
    std::string items_[kMaxItems];
    int count_ = 0;
};

// journald keeps a syslog record without its trailing white space; the
// journal's MESSAGE is the same text.
std::string_view syslog_message(std::string_view text) {
    // "gone \n" becomes "gone". Text made only of white space gives npos and so an empty view,
    // which leaves MESSAGE out of the entry.
    const std::size_t end = text.find_last_not_of(" \t\n\r");
    return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// False: no journal here, or it refused the entry; the caller writes to syslog.
bool to_journal(const char* module, const char* label, int priority, const char* format, const char* header,
                const char* text) {
    sk::Machine& m = sk::machine();
    if (!m.journal_present())
        return false;
    const std::string message = std::string(header) + text;
    Entry e;
    e.add("MESSAGE", syslog_message(message));
    // Looked up by the format, since the finished text varies with the device and numbers in it.
    if (const char* id = log_message_id(format))
        e.add("MESSAGE_ID", id);
    e.add("PRIORITY", std::to_string(priority));
    // The journal wants the bare facility number: LOG_DAEMON is 3 << 3 = 24, and LOG_FAC turns it
    // back into 3.
    e.add("SYSLOG_FACILITY", std::to_string(LOG_FAC(LOG_DAEMON)));
    e.add("SYSLOG_IDENTIFIER", "skavreld");
    e.add("SYSLOG_PID", std::to_string(m.getpid()));
    e.add("SKAVRELD_MODULE", module);
    e.add("SKAVRELD_LABEL", label);
    e.add("SKAVRELD_DEVICE", current_disk.device);
    e.add("SKAVRELD_SERIAL", current_disk.serial);
    e.add("SKAVRELD_MODEL", current_disk.model);
    if (have_block)
        e.add("SKAVRELD_BLOCK", std::to_string(next_block));
    return e.send();
}
}  // namespace

void set_use_syslog(int value) {
    use_syslog = value;
    if (value == 1)
        sk::machine().openlog("skavreld", LOG_PID | LOG_CONS, LOG_DAEMON);
}

void log_set_disk(const char* device, const char* serial, const char* model) {
    assign(current_disk.device, device);
    assign(current_disk.serial, serial);
    assign(current_disk.model, model);
}

void log_clear_disk() { current_disk = {}; }

// saved_ copies the current disk before the body replaces it, so nested scopes restore in reverse
// order.
LogDiskScope::LogDiskScope(const char* device, const char* serial, const char* model) : saved_(current_disk) {
    log_set_disk(device, serial, model);
}

LogDiskScope::~LogDiskScope() { current_disk = std::move(saved_); }

void log_next_block(std::uint64_t block) {
    have_block = true;
    next_block = block;
}

std::span<const LogMessageId> log_message_ids() { return kMessageIds; }

// Compares contents, as equal literals in different source files may have different addresses. A
// changed format text loses its id unless the table changes with it.
const char* log_message_id(const char* format) {
    for (const LogMessageId& m : kMessageIds)
        if (std::strcmp(m.format, format) == 0)
            return m.id;
    return nullptr;
}

void logmsg(const char* module, int line, const char* label, int level, const char* format, ...) {
    char header[kBufSize];
    char text[kBufSize];
    std::memset(header, 0, sizeof header);
    std::memset(text, 0, sizeof text);

    std::snprintf(header, sizeof header, "%s:%d(%s):", module, line, label);

    va_list ap;
    va_start(ap, format);
    // Stores at most 1022 characters and a NUL, but returns the length the full text would have
    // had. A 3000-character message is therefore cut back to 1022 below, leaving index 1022 for
    // the newline and 1023 for the NUL.
    int len = std::vsnprintf(text, kMaxText + 1, format, ap);
    va_end(ap);
    if (len < 0 || len > kMaxText) {
        len = kMaxText;
        text[len] = '\0';
    }
    // The length is tested first, so an empty text does not read text[-1].
    if (len == 0 || text[len - 1] != '\n') {
        text[len++] = '\n';
        text[len] = '\0';
    }

    if (use_syslog) {
        // Syslog and journal know two priorities here: everything that is not fatal, progress
        // lines included, goes out as LOG_ERR.
        const int priority = level == LOG_FATAL_LEVEL ? LOG_EMERG : LOG_ERR;
        if (!to_journal(module, label, priority, format, header, text))
            sk::machine().syslog(priority, header, text);
    } else {
        std::fputs(header, stdout);
        std::fputs(text, stdout);
    }
    // Cleared on every route, standard output too, so the block cannot stick to a later line.
    have_block = false;

    if (level == LOG_FATAL_LEVEL) {
        // abort does not flush stdio buffers, so without this the fatal line could be lost when
        // stdout is a file or pipe.
        std::fflush(stdout);
        sk::end_abort();
    }
}
