#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "report/mail.h"
#include "sim/sim_machine.h"
#include "verify/verify_fixture.h"

namespace {

// 2026-12-15 13:05:43 UTC, a Tuesday.
constexpr std::uint64_t kDate = 1797339943;
constexpr std::int64_t kSecond = 1'000'000'000;

// A disk whose texts hold what a device may say: a line break with a header
// behind it, a colon, non-ASCII, control bytes and a byte that is no UTF-8.
MailDisk hostile_disk() {
    MailDisk d;
    d.device = "/dev/sdb";
    d.smart_dev = "/dev/sdb -d ata";
    d.model = "WDC WD10EZEX\nBcc: x@example.org";
    d.serial = "  WD-WCC3F\xC3\xA9:42\r\x07  ";
    d.firmware = "01.0\x1B[2J\xFF";
    d.capacity = 1000204886016;
    d.block_size = 512;
    return d;
}

VerifyProgress midway() {
    VerifyProgress p;
    p.offset = 123456789 * 1024ULL;
    p.bad_blocks = 11;
    p.bad_runs = 2;
    p.ranges = {{10000, 8}, {20480, 3}};
    p.pass_started = kDate - 3600;
    p.block_size = 512;
    return p;
}

// A pass at its end with more ranges than are kept.
VerifyProgress completed() {
    VerifyProgress p;
    p.offset = hostile_disk().capacity;
    p.bad_runs = 20;
    for (std::uint64_t i = 0; i < kStateRanges; i++)
        p.ranges.push_back({1000 * i + 7, i + 1});
    p.bad_blocks = 200;
    p.skipped_blocks = 2048;
    p.pass_started = kDate - 7 * 86400;
    return p;
}

VerifyProgress early() {
    VerifyProgress p;
    p.offset = 1ULL << 30;
    return p;
}

// Lines of the header block, the blank line not included.
std::vector<std::string> header_lines(const std::string& message) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t nl = message.find('\n', at);
        if (nl == std::string::npos || nl == at)
            return out;
        out.push_back(message.substr(at, nl - at));
        at = nl + 1;
    }
}

struct ComposeCase {
    const char* name;
    MailKind kind;
    VerifyProgress progress;
    const char* recipients;
    const char* detail;
    std::vector<std::string> argv;
    std::string message;
};

// What every mail says a disk like this one should be done with.
const std::string kBadDiskAdvice =
    "What to do:\n"
    "1. Look at the disk's own SMART data, as root:\n"
    "   smartctl -x /dev/sdb -d ata\n"
    "   (reallocated, pending and offline-uncorrectable sectors, the error logs).\n"
    "2. Back up what matters on this disk now, while the rest of it can still\n"
    "   be read.\n"
    "3. Replace the disk: blocks that a disk can no longer read are seldom\n"
    "   the last.\n";

// The disk's texts as the mail shows them: each line break and control byte,
// and the byte that is no UTF-8, one U+FFFD; the padding gone.
const std::string kDiskFields =
    "Host:               web1\n"
    "Device:             /dev/sdb\n"
    "Model:              WDC WD10EZEX\xEF\xBF\xBD" "Bcc: x@example.org\n"
    "Serial number:      WD-WCC3F\xC3\xA9:42\xEF\xBF\xBD\xEF\xBF\xBD\n"
    "Firmware:           01.0\xEF\xBF\xBD[2J\xEF\xBF\xBD\n"
    "Capacity:           1000204886016 bytes (931.5 Gb)\n"
    "Logical block size: 512 bytes\n";

const std::string kHeaderTail =
    "Auto-Submitted: auto-generated\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "Date: Tue, 15 Dec 2026 13:05:43 +0000\n"
    "\n";

const ComposeCase kComposeCases[] = {
    {"first unreadable blocks", MailKind::Unreadable, midway(), "root", "",
     {"/usr/sbin/sendmail", "-oi", "--", "root"},
     "To: root\n"
     "Subject: skavreld on web1: unreadable blocks on /dev/sdb\n" +
         kHeaderTail +
         "The weekly surface read of /dev/sdb on web1 met blocks that the disk\n"
         "could not read. What was stored in them is lost unless it is kept\n"
         "elsewhere, and a disk that has begun to fail this way often fails further.\n"
         "\n" +
         kDiskFields +
         "\n"
         "Unreadable blocks so far in this pass: 11, in 2 ranges.\n"
         "Each range: its first block and how many, in 512-byte blocks, then its bytes.\n"
         "  block 10000, 8 blocks: bytes 5120000 to 5124095\n"
         "  block 20480, 3 blocks: bytes 10485760 to 10487295\n"
         "\n"
         "This pass started Tue, 15 Dec 2026 12:05:43 +0000.\n"
         "It has read 12.6% of the disk, up to byte 126419751936.\n"
         "\n" +
         kBadDiskAdvice +
         "\n"
         "This mail comes at most once a pass. When the pass completes, another\n"
         "gives the whole of what it met.\n"},
    {"pass completed", MailKind::PassCompleted, completed(), " root, ops@example.org,,-x,a b", "",
     {"/usr/sbin/sendmail", "-oi", "--", "root", "ops@example.org"},
     "To: root, ops@example.org\n"
     "Subject: skavreld on web1: 200 unreadable blocks on /dev/sdb, verify pass completed\n" +
         kHeaderTail +
         "The weekly surface read of /dev/sdb on web1 has completed. It met blocks\n"
         "that the disk could not read.\n"
         "\n" +
         kDiskFields +
         "\n"
         "Unreadable blocks in this pass: 200, in 20 ranges.\n"
         "Each range: its first block and how many, in 512-byte blocks, then its bytes.\n"
         "  block 7, 1 block: bytes 3584 to 4095\n"
         "  block 1007, 2 blocks: bytes 515584 to 516607\n"
         "  block 2007, 3 blocks: bytes 1027584 to 1029119\n"
         "  block 3007, 4 blocks: bytes 1539584 to 1541631\n"
         "  block 4007, 5 blocks: bytes 2051584 to 2054143\n"
         "  block 5007, 6 blocks: bytes 2563584 to 2566655\n"
         "  block 6007, 7 blocks: bytes 3075584 to 3079167\n"
         "  block 7007, 8 blocks: bytes 3587584 to 3591679\n"
         "  block 8007, 9 blocks: bytes 4099584 to 4104191\n"
         "  block 9007, 10 blocks: bytes 4611584 to 4616703\n"
         "  block 10007, 11 blocks: bytes 5123584 to 5129215\n"
         "  block 11007, 12 blocks: bytes 5635584 to 5641727\n"
         "  block 12007, 13 blocks: bytes 6147584 to 6154239\n"
         "  block 13007, 14 blocks: bytes 6659584 to 6666751\n"
         "  block 14007, 15 blocks: bytes 7171584 to 7179263\n"
         "  block 15007, 16 blocks: bytes 7683584 to 7691775\n"
         "  and 4 more ranges\n"
         "Blocks of bad areas passed over unread in this pass: 2048.\n"
         "\n"
         "This pass started Tue, 8 Dec 2026 13:05:43 +0000.\n"
         "It has read the whole disk.\n"
         "\n" +
         kBadDiskAdvice +
         "\n"
         "The next pass starts in a few minutes; if it meets unreadable blocks\n"
         "again, it mails again.\n"},
    {"gone away", MailKind::Gone, early(), "root", "No such device",
     {"/usr/sbin/sendmail", "-oi", "--", "root"},
     "To: root\n"
     "Subject: skavreld on web1: /dev/sdb has gone away\n" +
         kHeaderTail +
         "The verifier of /dev/sdb on web1 can no longer reach the disk (No such device)\n"
         "and has ended. A disk drops off like this when it is pulled or powered\n"
         "off, when its cable, port or controller fails, or when it has died.\n"
         "\n" +
         kDiskFields +
         "\n"
         "It had read 0.1% of the disk, up to byte 1073741824.\n"
         "\n"
         "What to do:\n"
         "1. If the disk was taken out on purpose, nothing.\n"
         "2. Otherwise look at what the kernel said about it (journalctl -k), and at\n"
         "   its cable and power.\n"
         "3. When it answers again, look at its SMART data, as root:\n"
         "   smartctl -x /dev/sdb -d ata\n"
         "   and back up what matters on it. A restart of skavreld\n"
         "   (systemctl restart skavreld) finds it and verifies it again.\n"},
};

TEST(Compose, EachKindGivesTheArgumentsAndTheMessage) {
    for (const ComposeCase& c : kComposeCases) {
        SCOPED_TRACE(c.name);
        const Mail mail = compose_mail("web1", c.recipients, hostile_disk(), c.kind, c.progress, kDate, c.detail);
        EXPECT_EQ(mail.argv, c.argv);
        EXPECT_EQ(mail.message, c.message);
    }
}

// The completed-pass mail says when the next pass starts, by the schedule:
// a week and the pause after the last one started. A pass read ahead of its
// week ended days early and rests until then.
TEST(Compose, ThePassCompletedMailSaysWhenTheNextPassStarts) {
    const struct {
        std::uint64_t started_ago;
        const char* then;
    } cases[] = {
        {7 * 86400, "in a few minutes"},
        {0, "in a few minutes"},  // started before an older version kept the time
        {86400, "on Mon, 21 Dec 2026 13:07:43 +0000"},
    };
    for (const auto& c : cases) {
        VerifyProgress p = completed();
        p.last_pass_started = c.started_ago == 0 ? 0 : kDate - c.started_ago;
        const Mail mail = compose_mail("web1", "root", hostile_disk(), MailKind::PassCompleted, p, kDate);
        EXPECT_NE(mail.message.find(std::string("\nThe next pass starts ") + c.then +
                                    "; if it meets unreadable blocks\nagain, it mails again.\n"),
                  std::string::npos)
            << mail.message;
    }
}

// A completed-pass mail that waited while later passes completed tells what
// those passes before met beside its own pass's figures, and a clean pass
// after them says so in its subject's count and its first lines.
TEST(Compose, ThePassCompletedMailTellsThePassesBeforeItsOwn) {
    VerifyProgress p = completed();
    p.held_bad_blocks = 12;
    p.held_bad_runs = 2;
    p.held_ranges = {{100, 4}, {900, 8}};
    p.held_pass_started = kDate - 21 * 86400;
    p.held_completed = kDate - 7 * 86400;
    const std::string held_range = "  block 900, 8 blocks: bytes 460800 to 464895\n";
    for (std::uint64_t passes : {1, 2}) {
        SCOPED_TRACE(passes);
        p.held_passes = passes;
        const std::string bad = compose_mail("web1", "root", hostile_disk(), MailKind::PassCompleted, p, kDate).message;
        EXPECT_NE(bad.find("Subject: skavreld on web1: 200 unreadable blocks on /dev/sdb, verify pass completed\n"),
                  std::string::npos);
        EXPECT_NE(bad.find(passes == 1 ? "Unreadable blocks in that pass: 12, in 2 ranges.\n"
                                       : "Unreadable blocks in those passes: 12, in 2 ranges.\n"),
                  std::string::npos)
            << bad;
        EXPECT_NE(bad.find(held_range), std::string::npos) << bad;
        EXPECT_NE(bad.find("Unreadable blocks in this pass: 200, in 20 ranges.\n"), std::string::npos);
        VerifyProgress clean = p;
        clean.bad_blocks = clean.bad_runs = clean.skipped_blocks = 0;
        clean.ranges.clear();
        const std::string mail =
            compose_mail("web1", "root", hostile_disk(), MailKind::PassCompleted, clean, kDate).message;
        EXPECT_NE(mail.find("Subject: skavreld on web1: 12 unreadable blocks on /dev/sdb, verify pass completed\n"),
                  std::string::npos)
            << mail;
        EXPECT_NE(mail.find("has completed a pass\nthat read every block, after "), std::string::npos) << mail;
        EXPECT_NE(mail.find(held_range), std::string::npos);
        EXPECT_EQ(mail.find("in this pass:"), std::string::npos) << "the clean pass met nothing";
    }
}

TEST(Compose, DeviceTextNeverReachesTheHeadersAndLeavesNoControlByte) {
    MailDisk d = hostile_disk();
    d.device = "/dev/sdb\nX-Evil: 1";
    const std::string host = "web1\r\nBcc: all@example.org";
    for (MailKind kind : {MailKind::Unreadable, MailKind::PassCompleted, MailKind::Gone}) {
        SCOPED_TRACE(mail_kind_name(kind));
        const Mail mail = compose_mail(host, "root", d, kind, completed(), kDate, "gone\n");
        const std::vector<std::string> h = header_lines(mail.message);
        ASSERT_EQ(h.size(), 7u);
        const char* names[] = {"To: ", "Subject: ", "Auto-Submitted: ", "MIME-Version: ", "Content-Type: ",
                               "Content-Transfer-Encoding: ", "Date: "};
        for (std::size_t i = 0; i < h.size(); i++) {
            EXPECT_EQ(h[i].rfind(names[i], 0), 0u) << h[i];
            EXPECT_LE(h[i].size(), 200u);
            for (char ch : h[i])
                EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << h[i];
        }
        EXPECT_EQ(h[1].rfind("Subject: skavreld on web1??Bcc: all@example.org: ", 0), 0u) << h[1];
        for (char ch : mail.message)
            EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << static_cast<int>(ch);
        EXPECT_EQ(mail.message.find('\x7F'), std::string::npos);
    }
}

TEST(Compose, MailTextKeepsValidUtf8AndReplacesTheRest) {
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"  SAMSUNG MZ7LH960  ", 100, "SAMSUNG MZ7LH960"},
        {"S/N:42", 100, "S/N:42"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE", 100, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE"},
        {"a\nb\rc\td\x7F" "e", 100, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD" "e"},
        // C1 controls, line and paragraph separators, a direction override.
        {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xE2\x80\xAE" "e", 100,
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD" "e"},
        // Overlong, surrogate, beyond U+10FFFF, cut short, a stray continuation byte.
        {"\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82|\x80", 100,
         "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD"},
        {std::string("a\0b", 3), 100, "a\xEF\xBF\xBD" "b"},
        // Cut by characters, never inside one.
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"", 100, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail_text(c.in, c.max), c.out) << c.in;
}

// The transport as the simulated machine plays it.
struct SendTest : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    Mail mail = compose_mail("web1", "root,ops", hostile_disk(), MailKind::Unreadable, midway(), kDate);

    void SetUp() override {
        m.programs.push_back(kSendmail);
        // As in every verifier: children are never waited for.
        m.signal(SIGCHLD, SIG_IGN);
    }
    sighandler_t disposition(int sig) {
        sighandler_t h = m.signal(sig, SIG_DFL);
        m.signal(sig, h);
        return h;
    }
    // After any send: the signals as they were, no end of the pipe left open.
    void expect_restored() {
        EXPECT_EQ(disposition(SIGCHLD), SIG_IGN);
        EXPECT_EQ(disposition(SIGPIPE), SIG_DFL);
        EXPECT_EQ(m.open_pipe_ends(), 0);
    }
};

TEST_F(SendTest, TheTransportGetsTheWholeMessageOnItsInput) {
    EXPECT_EQ(send_mail(mail), "");
    ASSERT_EQ(m.children.size(), 1u);
    EXPECT_EQ(m.children[0].input, mail.message);
    EXPECT_TRUE(m.children[0].input_ended);
    EXPECT_TRUE(m.children[0].reaped);
    expect_restored();
}

TEST_F(SendTest, TheChildRunsTheTransportWithTheArgumentsOrEndsAtOnce) {
    m.on_fork = [] { return pid_t{0}; };
    try {
        send_mail(mail);
        FAIL() << "the child returned";
    } catch (const sim::Ended& e) {
        EXPECT_EQ(e.how, sim::Ended::Exec);
    }
    ASSERT_EQ(m.execs.size(), 1u);
    EXPECT_EQ(m.execs[0].path, kSendmail);
    EXPECT_EQ(m.execs[0].argv, (std::vector<std::string>{kSendmail, "-oi", "--", "root", "ops"}));
    // Its input is the pipe; SIGCHLD is no longer ignored when it runs.
    const auto at = [&](const std::string& e) { return std::find(m.events.begin(), m.events.end(), e); };
    EXPECT_LT(at("signal 17 dfl"), at("fork"));
    EXPECT_LT(at("dup2 0"), at("exec /usr/sbin/sendmail -oi -- root ops"));
    EXPECT_LT(at("ioprio none"), at("exec /usr/sbin/sendmail -oi -- root ops"));
    EXPECT_LT(at("close_range 3"), at("exec /usr/sbin/sendmail -oi -- root ops"));

    // A failed exec ends the child with no handler of its parent's run.
    m.exec_errno[kSendmail] = ENOENT;
    try {
        send_mail(mail);
        FAIL() << "the child returned";
    } catch (const sim::Ended& e) {
        EXPECT_EQ(e.how, sim::Ended::ExitNow);
        EXPECT_EQ(e.status, 127);
    }
}

TEST_F(SendTest, AFailingTransportGivesTheReason) {
    const struct {
        const char* name;
        bool installed;
        sim::SimMachine::ChildPlan plan;
        bool fork_fails;
        const char* reason;
    } cases[] = {
        {"no transport", false, {}, false, "/usr/sbin/sendmail: No such file or directory"},
        {"fork fails", true, {}, true, "fork: Resource temporarily unavailable"},
        {"exits 1", true, {1, 0, true}, false, "/usr/sbin/sendmail exited with status 1"},
        {"exec fails", true, {127, 0, true}, false, "/usr/sbin/sendmail could not be run (exit status 127)"},
        // Ends without reading: the write meets a broken pipe, which must not end the sender.
        {"reads nothing, exits 75", true, {75, 0, false}, false, "/usr/sbin/sendmail exited with status 75"},
        {"reads nothing, exits 0", true, {0, 0, false}, false, "/usr/sbin/sendmail took 0 of the message's "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.programs.clear();
        if (c.installed)
            m.programs.push_back(kSendmail);
        m.child_plan = c.plan;
        m.on_fork = nullptr;
        if (c.fork_fails)
            m.on_fork = [] {
                errno = EAGAIN;
                return pid_t{-1};
            };
        const std::int64_t before = m.now_ns;
        const std::string reason = send_mail(mail);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_LT(m.now_ns - before, kSecond);
        expect_restored();
        for (const auto& child : m.children)
            EXPECT_TRUE(child.reaped);
    }
}

TEST_F(SendTest, AHungTransportIsKilledAtTheBound) {
    const struct {
        const char* name;
        sim::SimMachine::ChildPlan plan;
        std::size_t pipe_capacity;
    } cases[] = {
        {"reads, never ends", {0, -1, true}, 65536},
        // The message does not fit in the pipe: the write itself must not wait longer.
        {"never reads", {0, -1, false}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.child_plan = c.plan;
        m.pipe_capacity = c.pipe_capacity;
        const std::int64_t before = m.now_ns;
        EXPECT_EQ(send_mail(mail), "/usr/sbin/sendmail did not finish within 30 s and was killed");
        EXPECT_GE(m.now_ns - before, 30 * kSecond);
        EXPECT_LE(m.now_ns - before, 30 * kSecond + kSecond / 5);
        ASSERT_FALSE(m.children.empty());
        const auto& child = m.children.back();
        EXPECT_EQ(child.killed_by, SIGKILL);
        EXPECT_TRUE(child.reaped);
        EXPECT_NE(std::find(m.events.begin(), m.events.end(), "kill " + std::to_string(child.pid) + " 9"),
                  m.events.end());
        expect_restored();
    }
}

TEST(MailHost, TheMachinesNameOrLocalhost) {
    sim::SimMachine m;
    sim::Installed guard{m};
    m.hostname = "web1.example.org";
    EXPECT_EQ(mail_host(), "web1.example.org");
    m.hostname = std::string(300, 'h');
    EXPECT_EQ(mail_host(), "localhost");
}

// The real kernel, in a process of its own whose private mount namespace
// has a script at /usr/sbin/sendmail: the pipe, the exec, the wait and the
// kill as they really happen.
struct RealSend {
    std::string reason;
    std::int64_t took_ns = 0;
};

RealSend send_with_script(const std::string& dir, const std::string& script, const Mail& mail, std::int64_t bound) {
    int result[2];
    if (pipe(result) != 0)
        return {"test: pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        std::string r;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/usr/sbin", "tmpfs", 0, nullptr) != 0) {
            r = std::string("test: namespace: ") + std::strerror(errno);
        } else {
            std::FILE* f = std::fopen("/usr/sbin/sendmail", "w");
            std::fprintf(f, "#!/bin/sh\nD=%s\n%s", dir.c_str(), script.c_str());
            std::fclose(f);
            chmod("/usr/sbin/sendmail", 0755);
            signal(SIGCHLD, SIG_IGN);
            // A descriptor of the verifier's that is not close-on-exec, as the lock is.
            (void)!open((dir + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
            timespec a{}, b{};
            clock_gettime(CLOCK_MONOTONIC, &a);
            r = send_mail(mail, bound);
            clock_gettime(CLOCK_MONOTONIC, &b);
            const std::int64_t took = (b.tv_sec - a.tv_sec) * kSecond + (b.tv_nsec - a.tv_nsec);
            r = std::to_string(took) + " " + r;
        }
        (void)!write(result[1], r.data(), r.size());
        _exit(0);
    }
    close(result[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    RealSend r;
    const std::size_t space = out.find(' ');
    if (out.rfind("test:", 0) == 0 || space == std::string::npos)
        return {out};
    r.took_ns = std::stoll(out.substr(0, space));
    r.reason = out.substr(space + 1);
    return r;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct RealSendTest : testing::Test {
    std::string dir;
    Mail mail = compose_mail("web1", "root,ops", hostile_disk(), MailKind::Unreadable, midway(), kDate);
    void SetUp() override {
        char tmpl[] = "/tmp/mail_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(RealSendTest, TheTransportReadsTheMessageWithSigchldAtItsDefault) {
    const RealSend r = send_with_script(dir,
                                        "printf '%s\\n' \"$@\" > $D/args\n"
                                        "grep SigIgn /proc/$$/status > $D/ignored\n"
                                        "ls -l /proc/$$/fd > $D/fds\n"
                                        "cat > $D/message\n",
                                        mail, kMailBoundNs);
    if (r.reason.rfind("test: namespace", 0) == 0)
        GTEST_SKIP() << r.reason;
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(slurp(dir + "/args"), "-oi\n--\nroot\nops\n");
    EXPECT_EQ(slurp(dir + "/message"), mail.message);
    // SIGCHLD is bit 16 of the mask of ignored signals.
    const std::string ignored = slurp(dir + "/ignored");
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ULL << (SIGCHLD - 1)), 0u) << ignored;
    // Nothing of the sender's but the message reaches the transport.
    const std::string fds = slurp(dir + "/fds");
    EXPECT_NE(fds.find(" 0 -> pipe:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("/held"), std::string::npos) << fds;
}

TEST_F(RealSendTest, AFailingOrHungTransportGivesItsReasonWithinTheBound) {
    const struct {
        const char* script;
        const char* reason;
    } cases[] = {
        {"cat > /dev/null; exit 3\n", "/usr/sbin/sendmail exited with status 3"},
        {"exec sleep 100\n", "/usr/sbin/sendmail did not finish within 1 s and was killed"},
        {"kill -9 $$\n", "/usr/sbin/sendmail was killed by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const RealSend r = send_with_script(dir, c.script, mail, kSecond);
        if (r.reason.rfind("test: namespace", 0) == 0)
            GTEST_SKIP() << r.reason;
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_LT(r.took_ns, 3 * kSecond);
    }
}

// ---- the verifier's mails

struct VerifierMail : verify_test::VerifyTest {
    const std::uint64_t rate = 4 * verify_test::kMiB;
    const std::uint64_t capacity = rate * 10080;
    void SetUp() override {
        VerifyTest::SetUp();
        make_device(capacity);
        // Eight unreadable blocks in the second minute's slice.
        for (std::uint64_t b = 10000; b < 10008; b++)
            dev->bad_blocks.insert(b);
    }
    // A new process of the verifier: the one before is gone, its state stays.
    sim::Ended restart(double minutes) {
        m.processes_gone();
        return run(capacity, minutes);
    }
    // The subject of each mail handed to the transport, in order.
    std::vector<std::string> subjects() const {
        std::vector<std::string> out;
        for (const auto& c : m.children) {
            const std::size_t at = c.input.find("\nSubject: ");
            out.push_back(at == std::string::npos ? "" : c.input.substr(at + 10, c.input.find('\n', at + 1) - at - 10));
        }
        return out;
    }
    // A state as a pass near its end left it, with the bad blocks met and mailed.
    void pass_near_end(std::uint64_t slices_left, std::uint32_t mailed) {
        VerifyProgress p;
        p.offset = capacity - slices_left * rate;
        p.next_block = p.offset / 512;
        p.bad_blocks = 8;
        p.bad_runs = 1;
        p.ranges = {{10000, 8}};
        p.mailed = mailed;
        p.block_size = 512;
        std::filesystem::create_directories(state_dir());
        std::ofstream(state_path(capacity)) << format_state(identity(capacity), p);
    }
    std::vector<std::string> mail_failures() const {
        std::vector<std::string> out;
        for (const std::string& l : log_lines())
            if (l.find("can't mail") != std::string::npos)
                out.push_back(l);
        return out;
    }
};

TEST_F(VerifierMail, OneMailAPassAcrossARestartAndTheNextPassMailsAgain) {
    run(capacity, 2.5);
    ASSERT_EQ(subjects(), std::vector<std::string>{"skavreld on testhost: unreadable blocks on /dev/sdq"});
    const std::string& first = m.children[0].input;
    EXPECT_NE(first.find("  block 10000, 8 blocks: bytes 5120000 to 5124095\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Serial number:      SN0001\n"), std::string::npos) << first;
    EXPECT_EQ(m.execs.size(), 0u);  // the parent's side only: the child is the simulator's
    // Sent within the minute that met them: before the third slice is read.
    ASSERT_GE(dev->reads.size(), 1u);
    EXPECT_LT(m.children[0].forked_ns, dev->reads.back().at_ns);
    EXPECT_EQ(saved_state(capacity).mailed & kMailedUnreadable, static_cast<std::uint32_t>(kMailedUnreadable));

    // Restarted in the middle of the pass: the pass has been mailed.
    restart(3);
    EXPECT_EQ(m.children.size(), 1u);

    // At the end of the pass the whole of it, and the next pass that meets
    // them mails again: the last slice, the pause, two slices of the next.
    pass_near_end(1, kMailedUnreadable);
    restart(5.5);
    EXPECT_EQ(subjects(), (std::vector<std::string>{
                              "skavreld on testhost: unreadable blocks on /dev/sdq",
                              "skavreld on testhost: 8 unreadable blocks on /dev/sdq, verify pass completed",
                              "skavreld on testhost: unreadable blocks on /dev/sdq",
                          }));
    EXPECT_NE(m.children[1].input.find("Unreadable blocks in this pass: 8, in 1 range.\n"), std::string::npos);
    EXPECT_TRUE(mail_failures().empty());
}

TEST_F(VerifierMail, ADiskGoneIsMailedOnceUntilItAnswersAgain) {
    dev->bad_blocks.clear();
    dev->reads_until_gone = 4;
    EXPECT_EQ(run(capacity, 3).how, sim::Ended::ExitNow);
    ASSERT_EQ(subjects(), std::vector<std::string>{"skavreld on testhost: /dev/sdq has gone away"});
    EXPECT_NE(m.children[0].input.find("can no longer reach the disk (No such device)"), std::string::npos);
    // Started again while the disk is still gone: no second mail.
    EXPECT_EQ(restart(3).how, sim::Ended::ExitNow);
    EXPECT_EQ(m.children.size(), 1u);
    // Back, and gone again: news again.
    dev->gone_errno = 0;
    dev->reads_until_gone = static_cast<long>(dev->reads.size()) + 8;
    EXPECT_EQ(restart(5).how, sim::Ended::ExitNow);
    EXPECT_EQ(m.children.size(), 2u);
}

TEST_F(VerifierMail, AFailingMailSystemGetsOneLineAPassAndTheVerifierGoesOn) {
    const struct {
        const char* name;
        bool installed;
        sim::SimMachine::ChildPlan plan;
        const char* reason;
        std::size_t attempts;  // the first warning is tried again a minute after a quick refusal
    } cases[] = {
        {"no transport", false, {}, "/usr/sbin/sendmail: No such file or directory", 0},
        {"exits 1", true, {1, 0, true}, "/usr/sbin/sendmail exited with status 1", 3},
        {"hangs", true, {0, -1, true}, "/usr/sbin/sendmail did not finish within 30 s and was killed", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        m.processes_gone();
        m.children.clear();
        m.programs.clear();
        if (c.installed)
            m.programs.push_back(kSendmail);
        m.child_plan = c.plan;
        // Two slices left, the first with new unreadable blocks: both the
        // first-blocks mail and the completed-pass mail fail; one line.
        pass_near_end(2, 0);
        dev->bad_blocks = {capacity / 512 - 2 * rate / 512 + 5};
        dev->reads.clear();
        run(capacity, 5.9);
        EXPECT_EQ(mail_failures(), std::vector<std::string>{line(
                                       std::string("can't mail unreadable blocks warning about /dev/sdq: ") + c.reason)});
        EXPECT_EQ(m.children.size(), c.attempts);
        const std::vector<std::string> lines = log_lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line("completed verify of /dev/sdq")), lines.end());
        // The next pass has begun.
        EXPECT_TRUE(std::any_of(dev->reads.begin(), dev->reads.end(), [](const auto& r) { return r.offset == 0; }));
    }
}

}  // namespace
