// The room every promise goes through: one attempt at a warning, its
// outcome kept in the disk's promise fields, one retry schedule.
#include <csignal>
#include <gtest/gtest.h>
#include <string>

#include "report/outbox.h"
#include "sim/sim_machine.h"

namespace {

struct Deliver : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    Mail mail;
    void SetUp() override {
        m.programs.push_back(kSendmail);
        m.signal(SIGCHLD, SIG_IGN);
        mail.argv = {kSendmail, "-oi", "--", "root"};
        mail.message = "Subject: test\n\nbody\n";
    }
    std::uint64_t wall() const { return static_cast<std::uint64_t>((m.now_ns + m.realtime_offset_ns) / 1'000'000'000); }
};

// Refused again and again, the attempts space out 1, 5, 15, 60 minutes and
// then stay hourly; every failure counts; accepted, the warning's bit goes,
// and the schedule with it only once nothing else is pending.
TEST_F(Deliver, RefusalsFollowOneScheduleAndAcceptanceClearsOnlyItsOwnWarning) {
    VerifyProgress p;
    p.pending = kPendingUnreadable | kPendingPassCompleted | kPendingUnreadableLost;
    m.child_plan = {75, 0, true};
    const std::uint64_t steps[] = {60, 300, 900, 3600, 3600, 3600};
    for (std::size_t i = 0; i < std::size(steps); i++) {
        SCOPED_TRACE(i);
        std::string why;
        ASSERT_EQ(deliver(mail, MailKind::Unreadable, p, why), Delivery::Refused);
        EXPECT_EQ(why, "/usr/sbin/sendmail exited with status 75");
        EXPECT_EQ(p.mail_tries, i + 1);
        EXPECT_EQ(p.mail_failures, i + 1);
        EXPECT_EQ(p.next_mail, wall() + steps[i]);
        EXPECT_FALSE(delivery_due(p, wall() + steps[i] - 1));
        EXPECT_TRUE(delivery_due(p, wall() + steps[i]));
    }
    m.child_plan = {0, 0, true};
    std::string why;
    ASSERT_EQ(deliver(mail, MailKind::PassCompleted, p, why), Delivery::Accepted);
    EXPECT_EQ(p.pending, static_cast<std::uint32_t>(kPendingUnreadable)) << "the other warning still waits";
    EXPECT_EQ(p.mail_tries, 6u);
    EXPECT_NE(p.next_mail, 0u);
    ASSERT_EQ(deliver(mail, MailKind::Unreadable, p, why), Delivery::Accepted);
    EXPECT_EQ(p.pending, 0u);
    EXPECT_EQ(p.mail_tries, 0u);
    EXPECT_EQ(p.next_mail, 0u);
    EXPECT_EQ(p.mail_failures, 6u) << "failures are counted for ever";
    EXPECT_FALSE(delivery_due(p, wall() + 86400));
}

// A stop kills a transport that has not finished: that is neither a
// refusal nor a failure, and the warning is due at once for whoever tries
// next.
TEST_F(Deliver, ATransportKilledForAStopIsNotCounted) {
    volatile std::sig_atomic_t stop = 0;
    m.child_plan = {0, -1, true};  // hangs
    m.on_fork = [&] {
        stop = 1;
        return pid_t{0} + 4242;
    };
    VerifyProgress p;
    p.pending = kPendingGone;
    std::string why;
    EXPECT_EQ(deliver(mail, MailKind::Gone, p, why, &stop), Delivery::Stopped);
    EXPECT_EQ(p.pending, static_cast<std::uint32_t>(kPendingGone));
    EXPECT_EQ(p.mail_tries, 0u);
    EXPECT_EQ(p.mail_failures, 0u);
    EXPECT_TRUE(delivery_due(p, wall()));
}

}  // namespace
