#include "daemon/skavrel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "daemon/hotplug.h"
#include "daemon/instance.h"
#include "discovery/scan.h"
#include "disk/thing.h"
#include "report/mail.h"
#include "report/metrics.h"
#include "state/twins.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/title.h"
#include "util/util.h"
#include "verify/verify.h"

const char kDefaultEmailAddress[] = "root";
char* email_address = const_cast<char*>(kDefaultEmailAddress);
char* prefix = const_cast<char*>(kDefaultPrefix);

namespace {

constexpr char kModule[] = "skavrel";
constexpr int kPathBuf = 1024;
// The longest of the paths built from the prefix is "<prefix>/etc/smartd.conf".
constexpr std::size_t kMaxPrefix = kPathBuf - 1 - sizeof("/etc/smartd.conf") + 1;

constexpr char kUsage[] =
    "usage:\n"
    "skavreld [-p prefix] emailaddress\t\tbecome daemon and run smart\n"
    "skavreld [-p prefix] -l [emailaddress]\t\tlist disks and smartd.conf\n"
    "\n"
    "\twhere emailaddress is the address to which you want notifications sent\n"
    "\tand prefix is the prefix of where skavreld is installed\n"
    "\twhich defaults to /usr/local set from configure\n";

[[noreturn]] void usage() {
    std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr);
    sk::end_exit(1);
}

// The address goes into smartd.conf and onto child command lines: refuse
// anything that could add a directive there or an option here.
bool address_is_safe(const char* a) {
    if (a[0] == '\0' || a[0] == '-')
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(a); *p; p++)
        if (*p <= 0x20 || *p == 0x7F || *p == '#')
            return false;
    return true;
}

[[noreturn]] void refuse(const char* msg) {
    std::fputs(msg, stderr);
    sk::machine().openlog("skavreld", LOG_PID | LOG_CONS, LOG_DAEMON);
    sk::machine().syslog(LOG_EMERG, "", msg);
    sk::end_exit(1);
}

[[noreturn]] void refuse_address() {
    refuse("skavreld: refusing the email address: it must not be empty, begin with '-', "
           "or hold blanks, control characters or '#'\n");
}

// A member of the list as a terminal can show it: printable ASCII, the rest
// (and the quote and backslash around it) escaped.
std::string printable_member(std::string_view member) {
    std::string out;
    for (char ch : member) {
        const unsigned char c = static_cast<unsigned char>(ch);
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

// smartd's mailer hands each member of a list to mail unquoted, and the
// verifiers hand each to sendmail: every member is checked, and the first
// that could become an option or a second word is named.
void check_address_list(const char* list) {
    const std::string_view all = list;
    if (all.find(',') == std::string_view::npos) {
        if (!address_is_safe(list))
            refuse_address();
        return;
    }
    for (std::size_t at = 0;;) {
        const std::size_t comma = std::min(all.find(',', at), all.size());
        const std::string_view member = all.substr(at, comma - at);
        const char* why = address_fault(member);
        if (why == nullptr && member.find('#') != std::string_view::npos)
            why = "holds '#'";
        if (why != nullptr)
            refuse(("skavreld: refusing the email address list: its address \"" + printable_member(member) + "\" " +
                    why + " (no address may be empty, begin with '-', or hold blanks, control characters or '#')\n")
                       .c_str());
        if (comma == all.size())
            return;
        at = comma + 1;
    }
}

// Where the configuration really lives: a symbolic link is followed so that
// the file it points to is replaced, not the link.
std::string config_target(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    if (char* real = realpath(path, nullptr)) {
        std::string r = real;
        std::free(real);
        return r;
    }
    // A dangling link: create the file it names.
    char target[PATH_MAX];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return path;
    target[n] = '\0';
    if (target[0] == '/')
        return target;
    std::string dir = path;
    dir.erase(dir.rfind('/') + 1);
    return dir + target;
}

std::string config_text(const char* conf_path) {
    std::string text = std::string("# ") + conf_path + "\n";
    for (Thing* t = thing_first(); t; t = thing_next(t))
        if (t->do_smart)
            text += std::string(t->smart_dev) + (t->smart_skippable ? " -d removable" : "") + " -a -m " +
                    email_address + " -M daily\n";
    return text;
}

// Writes all size bytes at p with write_some, which acts as write(2) does
// on one descriptor. 0, or the errno of the failure.
template <class Write>
int fill(Write write_some, const char* p, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t n = write_some(p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void cant_open(const char* conf_path) {
    LOGMSG("main", LOG_ERROR_LEVEL, "Can't open %s to write smart config", conf_path);
}

void cant_write(const char* conf_path, int err) {
    LOGMSG("main", LOG_ERROR_LEVEL, "Can't write smart config %s: %s", conf_path, std::strerror(err));
}

// A file that is a mount point cannot be replaced; it is rewritten where it
// is, so that smartd reads whole lines of a valid configuration at every
// moment, whatever a crash or a failed write interrupts: the file is emptied
// (no devices), the new text is written with a '#' in place of each
// directive's first byte (comments only, a cut-off last one included) and
// synced, then each directive gets its first byte back, one byte per write,
// and the file is synced again. Until then smartd sees some of the new
// directives, never a fragment of a line.
void write_in_place(const char* conf_path, const std::string& target, const std::string& text) {
    sk::Machine& m = sk::machine();
    int fd = m.open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        cant_open(conf_path);
        return;
    }
    std::string masked = text;
    std::vector<std::size_t> firsts;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '#' && text[at] != '\n') {
            masked[at] = '#';
            firsts.push_back(at);
        }
        std::size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    auto put = [&m, fd](const char* p, std::size_t size) {
        return fill([&m, fd](const char* q, std::size_t n) { return m.write(fd, q, n); }, p, size);
    };
    int err = 0;
    if (m.ftruncate(fd, 0) != 0)
        err = errno;
    if (err == 0)
        err = put(masked.data(), masked.size());
    if (err == 0 && m.fsync(fd) != 0)
        err = errno;
    for (std::size_t i = 0; err == 0 && i < firsts.size(); i++) {
        if (m.lseek(fd, static_cast<off_t>(firsts[i]), SEEK_SET) < 0)
            err = errno;
        else
            err = put(&text[firsts[i]], 1);
    }
    if (err == 0 && m.fsync(fd) != 0)
        err = errno;
    if (m.close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        cant_write(conf_path, err);
}

// Written to a temporary file beside the target and renamed over it, so that
// smartd never meets a half-written configuration and a failure keeps the old
// one. A failure is logged, and the monitors start with whatever file is there.
void write_config_file(const char* conf_path, const std::string& text) {
    std::string target = config_target(conf_path);
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        cant_open(conf_path);
        return;
    }
    std::string tmp = target.substr(0, target.rfind('/') + 1) + ".smartd.conf.XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        cant_open(conf_path);
        return;
    }

    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int err = fchmod(fd, mode) != 0 ? errno : 0;
    if (err == 0)
        err = fill([fd](const char* p, std::size_t n) { return write(fd, p, n); }, text.data(), text.size());
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && sk::machine().rename(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        // EBUSY: the file is mounted over, as a configuration bind-mounted into
        // a container is; EXDEV: it lives on another file system.
        if (err == EBUSY || err == EXDEV) {
            unlink(tmp.c_str());
            write_in_place(conf_path, target, text);
            return;
        }
    }
    if (err != 0) {
        unlink(tmp.c_str());
        cant_write(conf_path, err);
    }
}

void write_config(int list_mode) {
    char conf_path[kPathBuf];
    std::snprintf(conf_path, sizeof conf_path, "%s/etc/smartd.conf", prefix);
    std::string text = config_text(conf_path);
    if (list_mode) {
        std::fputs(text.c_str(), stdout);
        return;
    }
    char dir[kPathBuf];
    std::snprintf(dir, sizeof dir, "%s/etc", prefix);
    mkdir(dir, 0777);
    write_config_file(conf_path, text);
}

void start_program(const char* path, const char* arg0, const char* arg1, const char* arg2) {
    pid_t pid = sk::machine().fork();
    if (pid < 0)
        LOGMSG("main", LOG_FATAL_LEVEL, "fork");
    if (pid == 0) {
        char* const argv[] = {const_cast<char*>(arg0), const_cast<char*>(arg1), const_cast<char*>(arg2), nullptr};
        sk::machine().execv(path, argv);
        LOGMSG("main", LOG_FATAL_LEVEL, "execl %s failed", path);
    }
}

void start_monitors(int list_mode) {
    char conf_path[kPathBuf];
    char program[kPathBuf];
    std::snprintf(conf_path, sizeof conf_path, "%s/etc/smartd.conf", prefix);
    std::snprintf(program, sizeof program, "%s/bin/smartd", prefix);
    if (list_mode)
        LOGMSG("main", LOG_INFO_LEVEL, "would run %s %s %s", program, "-c", conf_path);
    else
        start_program(program, "smartd", "-c", conf_path);

    for (int i = 0; i < tw_count; i++) {
        char index[16];
        std::snprintf(program, sizeof program, "%s/bin/quelmon", prefix);
        std::snprintf(index, sizeof index, "%d", i);
        if (list_mode)
            LOGMSG("main", LOG_INFO_LEVEL, "would run %s %s %s", program, index, email_address);
        else
            start_program(program, "quelmon", index, email_address);
    }
}

// A probe while running writes the configuration and starts the monitors
// as the start did.
constexpr ProbeActions kProbeActions{
    [] { write_config(0); },
    [] { start_monitors(0); },
};

}  // namespace

const char* version_string() { return "skavrel Version 1.0.12"; }

int skavrel_main(int argc, char** argv, char** envp) {
    init_title(argc, argv, envp);

    int list_mode = 0;
    int foreground = 0;
    int c;
    while ((c = getopt(argc, argv, "lhp:f")) != -1) {
        switch (c) {
        case 'l':
            list_mode++;
            break;
        case 'f':
            foreground++;
            break;
        case 'p':
            if (prefix != kDefaultPrefix)
                std::free(prefix);
            prefix = xstrdup(optarg);
            break;
        case 'h':
            usage();
        default:
            set_use_syslog(1);
            sk::machine().syslog(LOG_EMERG, "", "did not start up investigate it now");
            usage();
        }
    }

    // A reload may come at any moment of a start, the lock wait included
    // (udev asks for one as a disk drops off): in the foreground daemon it is
    // a request to probe, kept for after the start, never a death. Nothing
    // before this point can wait.
    if (foreground && !list_mode)
        hotplug_arm();

    if (std::strlen(prefix) > kMaxPrefix) {
        std::fprintf(stderr, "skavreld: the prefix is too long: at most %zu characters\n", kMaxPrefix);
        sk::end_exit(1);
    }
    int operands = argc - optind;
    if (operands > 0)
        check_address_list(argv[optind]);

    set_use_syslog(0);
    if (!list_mode) {
        if (operands == 0) {
            sk::machine().syslog(LOG_EMERG, "", "no email address specified");
            sk::end_exit(1);
        }
        set_use_syslog(1);
        // Before detaching, so that a refusal reaches the caller's terminal.
        instance_lock();
        if (!foreground)
            sk::machine().daemon(0, 0);
    }

    LOGMSG("main", LOG_INFO_LEVEL, "skavreld %s starts up with prefix %s", version_string(), prefix);

    if (operands > 0)
        email_address = xstrdup(argv[optind]);

    // What the modules below are handed: they never reach for the globals.
    const Settings settings = [&] {
        Settings s = settings_for(prefix, email_address, list_mode ? "" : mail_host());
        s.scsi_smart = scsi_smart_wanted();
        return s;
    }();

    if (!list_mode) {
        set_title("initializing");
        // The detached daemon leaves its children to init; the foreground
        // one keeps them, so that none it signals can be a stranger.
        if (foreground)
            hotplug_keep_children();
        else
            sk::machine().signal(SIGCHLD, SIG_IGN);
    }

    scan(settings.scsi_smart);
    // Before any verifier: one disk, one state; one state, one disk.
    const std::vector<TwinLine> twins = mark_twins();
    Thing_print_all();
    log_twins(twins);
    write_config(list_mode);
    // After the configuration, which must not lose the last free space to it.
    if (!list_mode)
        publish_inventory(settings);

    // Forked at once, each verifier waits its turn: their first reads come
    // ten seconds apart, and monitoring does not wait for them.
    unsigned turn = 0;
    for (Thing* t = thing_first(); t; t = thing_next(t)) {
        if (!t->do_verify)
            continue;
        PaceOptions pace;
        pace.turn = turn++;
        hotplug_track_verifier(t, verify(t, list_mode, settings, kMinuteNs, pace));
    }

    start_monitors(list_mode);

    if (foreground) {
        set_title("sleeping");
        // The list written so far must not wait in a buffer for ever.
        std::fflush(stdout);
        if (!list_mode)
            hotplug_sleep(kProbeActions, settings);
        for (;;)
            sk::machine().sleep(3600);
    }
    return 0;
}
