/*
 * Reads a process's stat line through machine() and hands the text to a separate parser, with 0 as
 * the one answer for a bad pid, a failed open, overlong text or a malformed line.
 */
#include "util/proc_stat.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <string>

#include "util/fd.h"
#include "util/machine.h"

std::uint64_t stat_start_time(std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos)
        return 0;
    text.remove_prefix(close + 1);
    // Field 3 (the state) is the first after the name: field 22 is the 20th.
    for (int field = 3;; field++) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return 0;
        text.remove_prefix(start);
        // npos is the largest size_t, so min turns "no delimiter left" into the rest of the text.
        const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
        if (field == 22) {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + end, v);
            // The number must fill the field: "12x" gives 0, since p stops at the x.
            return ec == std::errc() && p == text.data() + end ? v : 0;
        }
        text.remove_prefix(end);
    }
}

std::uint64_t process_start_time(pid_t pid) {
    if (pid <= 0)
        return 0;
    sk::Machine& m = sk::machine();
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    sk::Fd fd(m.open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    // The line is short: a name of at most 64 bytes and 50 numbers.
    char buf[2048];
    std::string text;
    // One read may return only part of the line, so pieces are joined until end of file or an
    // error.
    for (;;) {
        const ssize_t n = m.read(fd.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 8192)
            return 0;
    }
    return stat_start_time(text);
}
