// lookup_major over any /proc/devices text, and over texts in the kernel's own layout.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/util.h"

namespace {

// /proc/devices is this run's text; the log goes nowhere. Nothing else is reached.
class TextMachine final : public sk::Machine {
public:
    // Set before each lookup. It is not const because fmemopen takes a writable buffer, even for
    // reading.
    std::string text;

    // The stream reads directly from text, so text must not change while the stream is open. Each
    // call starts again at the first byte.
    FILE* open_proc_devices() override { return fmemopen(text.data(), text.size(), "r"); }
    void syslog(int, const char*, const char*) override {}
    // With no journal reported, log messages have no reason to go to journal_sendv, which traps.
    bool journal_present() override { return false; }

    // From here on each override traps, so a lookup that starts using another system service stops
    // the run at once. The bodies need no return value because unreached never returns.
    int open(const char*, int) override { unreached(); }
    int close(int) override { unreached(); }
    int ioctl(int, unsigned long, void*) override { unreached(); }
    int fcntl(int, int, long) override { unreached(); }
    ssize_t read(int, void*, size_t) override { unreached(); }
    off_t lseek(int, off_t, int) override { unreached(); }
    int dup2(int, int) override { unreached(); }
    int posix_fadvise(int, off_t, off_t, int) override { unreached(); }
    int mknod(const char*, mode_t, dev_t) override { unreached(); }
    ssize_t readlink(const char*, char*, size_t) override { unreached(); }
    pid_t fork() override { unreached(); }
    int daemon(int, int) override { unreached(); }
    int execv(const char*, char* const[]) override { unreached(); }
    pid_t setsid() override { unreached(); }
    int chdir(const char*) override { unreached(); }
    unsigned sleep(unsigned) override { unreached(); }
    sighandler_t signal(int, sighandler_t) override { unreached(); }
    int kill(pid_t, int) override { unreached(); }
    int list_dir(const char*, std::vector<std::string>&) override { unreached(); }
    int ioprio_set_idle() override { unreached(); }
    int madvise_dontneed(void*, std::size_t) override { unreached(); }
    const char* getenv(const char*) override { unreached(); }
    void openlog(const char*, int, int) override { unreached(); }
    pid_t getpid() override { unreached(); }
    int journal_sendv(const iovec*, int) override { unreached(); }
    [[noreturn]] void exit(int) override { unreached(); }
    [[noreturn]] void exit_now(int) override { unreached(); }
    [[noreturn]] void abort() override { unreached(); }
    int open_mode(const char*, int, mode_t) override { unreached(); }
    int flock(int, int) override { unreached(); }
    int rename(const char*, const char*) override { unreached(); }
    int rename_exchange(const char*, const char*) override { unreached(); }
    void* malloc(std::size_t) override { unreached(); }
    ssize_t pread(int, void*, size_t, off_t) override { unreached(); }
    ssize_t write(int, const void*, size_t) override { unreached(); }
    int ftruncate(int, off_t) override { unreached(); }
    int fsync(int) override { unreached(); }
    int mkdir(const char*, mode_t) override { unreached(); }
    int clock_gettime(clockid_t, timespec*) override { unreached(); }
    int clock_nanosleep(clockid_t, int, const timespec*, timespec*) override { unreached(); }
    int pipe2(int[2], int) override { unreached(); }
    pid_t waitpid(pid_t, int*, int) override { unreached(); }
    int set_child_subreaper() override { unreached(); }
    int access(const char*, int) override { unreached(); }
    int gethostname(char*, size_t) override { unreached(); }
    int ioprio_set_none() override { unreached(); }
    int close_range(unsigned, unsigned, int) override { unreached(); }
    int fchmod(int, mode_t) override { unreached(); }
    int unlink(const char*) override { unreached(); }
    DIR* opendir(const char*) override { unreached(); }
    dirent* readdir(DIR*) override { unreached(); }
    int closedir(DIR*) override { unreached(); }
    int fstat(int, struct stat*) override { unreached(); }
    uid_t geteuid() override { unreached(); }
    int openat(int, const char*, int, mode_t) override { unreached(); }
    int renameat2(int, const char*, int, const char*, unsigned) override { unreached(); }
    int fstatat(int, const char*, struct stat*, int) override { unreached(); }
    int unlinkat(int, const char*, int) override { unreached(); }

private:
    [[noreturn]] static void unreached() { __builtin_trap(); }
};

// One instance serves all runs; only its text changes between them.
TextMachine machine;
// 254 is also a major the listings can contain, so a result of 254 does not tell whether the name
// was found.
constexpr int kDefault = 254;
// The position in this array is also the index into first_major and the value of which.
constexpr const char* kNames[] = {"twe", "twa"};

// A /proc/devices in the kernel's layout: "%3d %s" lines under two headings. Each entry
// takes two bytes of the input for its major (1..511) and a name from a few bytes more.
struct Listing {
    std::string text;
    // Zero can stand for "not listed" because generated majors start at 1.
    int first_major[2] = {0, 0};  // of "twe" and "twa"; 0: not listed
};

// Builds the text together with the answer it should give. The bytes FC 00 01, for example, give
// major 252 % 511 + 1 = 253 and name 1, so the line is "253 twa" and first_major[1] becomes 253.
// One or two bytes left at the end are ignored.
Listing kernel_listing(const std::uint8_t* data, std::size_t size) {
    // "tw", "twee" and "twa0" are near misses: a lookup that compared only the beginning of a name
    // would return their majors by mistake.
    static constexpr const char* kOthers[] = {"mem", "tty", "sg", "3w-9xxx", "tw", "twee", "twa0", "device-mapper"};
    Listing l;
    l.text = "Character devices:\n";
    bool block_section = false;
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const int major = (data[i] | data[i + 1] << 8) % 511 + 1;
        const std::uint8_t pick = data[i + 2];
        // The first 0xFF switches to the block section. A later one is an ordinary entry: 255 % 10
        // is 5, which picks "3w-9xxx".
        if (pick == 0xFF && !block_section) {
            l.text += "\nBlock devices:\n";
            block_section = true;
            continue;
        }
        const int which = pick % 10;
        const char* name = which < 2 ? kNames[which] : kOthers[which - 2];
        // When a name is listed twice the first entry counts, and an entry under the block heading
        // counts like any other.
        if (which < 2 && l.first_major[which] == 0)
            l.first_major[which] = major;
        char line[64];
        std::snprintf(line, sizeof line, "%3d %s\n", major, name);
        l.text += line;
    }
    // Adds the second heading if the input never asked for it, so the text always has both
    // sections.
    if (!block_section)
        l.text += "\nBlock devices:\n  8 sd\n";
    return l;
}

// Some number field of at most three characters in the text reads as major; fields are
// cut anywhere a long word is split, so any position counts.
bool written(const std::string& text, int major) {
    // Trying each position covers numbers cut out of longer ones: in "1253 twa" the field at
    // position 1 reads 253.
    for (std::size_t i = 0; i < text.size(); i++) {
        // copy adds no terminator, so the array is zeroed on each pass; its fourth byte stays NUL,
        // and near the end of the text the unused bytes do too.
        char field[4] = "";
        text.copy(field, 3, i);
        // strtol also gives 0 for a field without a number, so the answer means something only for
        // a non-zero major. The caller checks that first.
        if (std::strtol(field, nullptr, 10) == major)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is the selector: bit 0 picks the name and bit 1 the kind of text. The
    // remaining bytes become the text.
    if (size < 1)
        return 0;
    use_syslog = 1;
    // This has to come before the lookup, which gets its /proc/devices from the installed machine.
    sk::install_machine(&machine);
    const int which = data[0] & 1;
    const char* name = kNames[which];

    if (data[0] & 2) {
        const Listing l = kernel_listing(data + 1, size - 1);
        machine.text = l.text;
        const int major = lookup_major(name, kDefault);
        // The generator recorded the right answer, so the result is checked for equality here,
        // while arbitrary text below allows only weaker checks.
        FUZZ_CHECK(major == (l.first_major[which] ? l.first_major[which] : kDefault));
        return 0;
    }

    // Any text: the default, or a non-zero number written in the text.
    machine.text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    const int major = lookup_major(name, kDefault);
    // The default is accepted without a check, as it is right whenever the name is not found.
    if (major != kDefault) {
        // Three characters hold at most 999, or -99 with a sign, which gives these bounds.
        FUZZ_CHECK(major != 0 && major > -100 && major < 1000);
        FUZZ_CHECK(written(machine.text, major));
    }
    return 0;
}
