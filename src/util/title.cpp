#include "util/title.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "util/util.h"

char** title_argv = nullptr;
char* title_end = nullptr;

namespace {
constexpr char kTitlePrefix[] = "skavreld: ";
constexpr int kTitleBuf = 2048;
}  // namespace

void init_title(int argc, char** argv, char** envp) {
    int n = 0;
    while (envp[n] != nullptr)
        n++;
    auto** copy = static_cast<char**>(xalloc((static_cast<std::uint64_t>(n) + 1) * sizeof(char*)));
    for (int i = 0; i < n; i++) {
        std::size_t len = std::strlen(envp[i]);
        copy[i] = static_cast<char*>(xalloc(len + 1));
        std::memcpy(copy[i], envp[i], len + 1);
    }
    copy[n] = nullptr;
    // The old strings will be overwritten by titles; keep the environment
    // readable. Switched only when whole: a failed copy logs with the old one.
    environ = copy;

    title_argv = argv;
    title_end = nullptr;
    for (int i = 0; i < argc; i++) {
        if (i == 0)
            title_end = argv[0] + std::strlen(argv[0]);
        else if (argv[i] == title_end + 1)
            title_end = argv[i] + std::strlen(argv[i]);
    }
    if (title_end == nullptr)
        return;
    for (int i = 0; envp[i] != nullptr; i++)
        if (envp[i] == title_end + 1)
            title_end = envp[i] + std::strlen(envp[i]);
}

void set_title(const char* format, ...) {
    char buf[kTitleBuf];
    std::size_t prefix_len = strlcpy(buf, kTitlePrefix, sizeof buf);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf + prefix_len, sizeof buf - prefix_len, format, ap);
    va_end(ap);
    long len = static_cast<long>(std::strlen(buf));

    if (title_end == nullptr)
        return;
    char* start = title_argv[0];
    long area = title_end - start;
    // An area too small for a title and its two blanks is left alone.
    if (area < 2)
        return;
    if (len > area - 2)
        len = area - 2;
    strlcpy(start, buf, len + 1);
    std::memset(start + len, ' ', static_cast<std::size_t>(area - len));
    title_argv[1] = nullptr;
}
