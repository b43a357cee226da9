#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "util/machine.h"

int use_syslog = 1;

namespace {
constexpr int kBufSize = 1024;
constexpr int kMaxText = kBufSize - 2;  // room for the newline and the NUL
}  // namespace

void set_use_syslog(int value) {
    use_syslog = value;
    if (value == 1)
        sk::machine().openlog("skavreld", LOG_PID | LOG_CONS, LOG_DAEMON);
}

void logmsg(const char* module, int line, const char* label, int level, const char* format, ...) {
    char header[kBufSize];
    char text[kBufSize];
    std::memset(header, 0, sizeof header);
    std::memset(text, 0, sizeof text);

    std::snprintf(header, sizeof header, "%s:%d(%s):", module, line, label);

    va_list ap;
    va_start(ap, format);
    int len = std::vsnprintf(text, kMaxText + 1, format, ap);
    va_end(ap);
    if (len < 0 || len > kMaxText) {
        len = kMaxText;
        text[len] = '\0';
    }
    if (len == 0 || text[len - 1] != '\n') {
        text[len++] = '\n';
        text[len] = '\0';
    }

    if (use_syslog) {
        sk::machine().syslog(level == LOG_FATAL_LEVEL ? LOG_EMERG : LOG_ERR, header, text);
    } else {
        std::fputs(header, stdout);
        std::fputs(text, stdout);
    }

    if (level == LOG_FATAL_LEVEL) {
        std::fflush(stdout);
        sk::end_abort();
    }
}
