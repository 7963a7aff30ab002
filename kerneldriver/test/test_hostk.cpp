// The host kernel layer itself: time, ordering and the checks later
// drivers rely on.
#include <gtest/gtest.h>

#include <string>

#include "hostk.h"
#include "hostk_probe.h"

namespace {

class Hostk : public ::testing::Test {
 protected:
  void SetUp() override {
    hostk_reset();
    probe_clear_order();
  }
  void TearDown() override { hostk_reset(); }
  static std::string Violations() {
    std::string s;
    for (size_t i = 0; i < hostk_violation_count(); i++) s += std::string(hostk_violation(i)) + "\n";
    return s;
  }
};

TEST_F(Hostk, JiffiesStartBeforeTheirWrapAndFollowVirtualTime) {
  unsigned long j0 = hostk_jiffies();
  EXPECT_EQ(static_cast<unsigned int>(j0), static_cast<unsigned int>(-300 * 100));
  hostk_advance_ms(9);
  EXPECT_EQ(hostk_jiffies(), j0);
  hostk_advance_ms(1);
  EXPECT_EQ(hostk_jiffies(), j0 + 1);
  hostk_advance_ms(301000);  // across the 32-bit wrap
  EXPECT_EQ(hostk_jiffies(), j0 + 30101);
}

TEST_F(Hostk, TimersRunByExpiryThenArmingOrder) {
  probe_arm_timer(0, 5, 'a');
  probe_arm_timer(1, 3, 'b');
  probe_arm_timer(2, 5, 'c');
  hostk_advance_ms(40);
  EXPECT_STREQ(probe_order(), "b");
  hostk_advance_ms(10);
  EXPECT_STREQ(probe_order(), "bac");
  // Re-arming moves a timer to the back of its instant; deleting stops it.
  probe_arm_timer(0, 2, 'a');
  probe_arm_timer(1, 2, 'b');
  probe_rearm_timer(0, 2, 'A');
  probe_arm_timer(2, 1, 'c');
  EXPECT_EQ(probe_del_timer(2), 1);
  EXPECT_EQ(probe_del_timer(2), 0);
  hostk_advance_ms(100);
  EXPECT_STREQ(probe_order(), "bacbA");
  EXPECT_EQ(hostk_violation_count(), 0u) << Violations();
  // Setting up a timer again while it is pending is a fault of its own.
  probe_arm_timer(1, 5, 'b');
  probe_arm_timer(1, 5, 'B');
  EXPECT_NE(Violations().find("init_timer on a pending timer"), std::string::npos);
  hostk_advance_ms(100);
  EXPECT_STREQ(probe_order(), "bacbAB");
}

TEST_F(Hostk, ExpiredTimerFiresAtTheNextTick) {
  hostk_advance_ms(3);
  probe_arm_timer(0, 0, 'z');
  hostk_advance_ms(6);
  EXPECT_STREQ(probe_order(), "");
  hostk_advance_ms(1);
  EXPECT_STREQ(probe_order(), "z");
}

TEST_F(Hostk, HrtimerRestartsWithNanosecondExpiry) {
  probe_start_hrtimer(100000);
  hostk_advance_ns(99999);
  EXPECT_STREQ(probe_order(), "");
  hostk_advance_ns(1);
  EXPECT_STREQ(probe_order(), "h");
  hostk_advance_ns(500000);
  EXPECT_STREQ(probe_order(), "hhh");
}

TEST_F(Hostk, WorkQueuedByATimerRunsRightAfterIt) {
  probe_timer_queues_work();
  probe_arm_timer(0, 1, 'a');
  hostk_advance_ms(10);
  EXPECT_STREQ(probe_order(), "twa");
}

TEST_F(Hostk, SleepingInAtomicContextIsReported) {
  probe_atomic_alloc_with_irqs_off();
  EXPECT_EQ(hostk_violation_count(), 0u) << Violations();
  probe_sleep_with_irqs_off();
  ASSERT_EQ(hostk_violation_count(), 1u);
  EXPECT_NE(Violations().find("kmalloc(GFP_KERNEL) may sleep"), std::string::npos);
  hostk_clear_violations();
  probe_msleep_in_timer();
  hostk_advance_ms(20);
  EXPECT_NE(Violations().find("msleep() may sleep but runs in atomic context (softirq (timer)"), std::string::npos);
  EXPECT_EQ(hostk_kmalloc_live(), 0u);
}

TEST_F(Hostk, FreeingAPendingTimerIsReported) {
  probe_free_pending_timer();
  EXPECT_NE(Violations().find("kfree of memory holding a pending timer"), std::string::npos);
  hostk_reset();  // drops the dangling timer before it could fire
}

TEST_F(Hostk, KmallocFailureInjectionAndAccounting) {
  hostk_fail_kmalloc(1, 2);
  probe_atomic_alloc_with_irqs_off();  // allocation 1 succeeds
  EXPECT_EQ(hostk_kmalloc_live(), 0u);
  char a[4] = {1, 2, 3, 4}, b[4] = {};
  hostk_fail_copy_from_user(0, 1);
  EXPECT_EQ(probe_copy_in(b, a, 4), 4u);
  EXPECT_EQ(probe_copy_in(b, a, 4), 0u);
  EXPECT_EQ(b[3], 4);
}

struct Echo {
  std::string got;
  static void Sink(void *ctx, uint8_t b) { static_cast<Echo *>(ctx)->got += static_cast<char>(b); }
};

TEST_F(Hostk, SerioWriteFromTheReceiveCallbackIsReported) {
  ASSERT_EQ(probe_register_echo(), 0);
  struct serio *p = hostk_serio_add(0x02, 0x7e, "ttyS9", "echo");
  ASSERT_TRUE(hostk_serio_is_bound(p));
  Echo e;
  hostk_serio_set_peer(p, &Echo::Sink, &e);
  const uint8_t bytes[] = {'h', 'i'};
  hostk_serio_rx(p, bytes, 2);
  EXPECT_EQ(e.got, "hi");
  EXPECT_EQ(hostk_violation_count(), 2u);
  EXPECT_NE(Violations().find("serio_write from the receive callback of ttyS9"), std::string::npos);
  probe_unregister_echo();
  EXPECT_FALSE(hostk_serio_is_bound(p));
  hostk_serio_remove(p);
}

TEST_F(Hostk, GpioEdgesRaiseInterruptsAndOutputsAreRecorded) {
  ASSERT_EQ(probe_gpio_follow_start(), 0);
  EXPECT_STREQ(hostk_gpio_label(4), "in");
  EXPECT_EQ(probe_gpio_request_again(), -16);  // -EBUSY
  EXPECT_TRUE(hostk_gpio_is_output(5));
  hostk_advance_ns(1500);
  hostk_gpio_drive(4, 1);
  hostk_gpio_drive(4, 1);  // no edge, no interrupt
  hostk_advance_ns(2500);
  hostk_gpio_drive(4, 0);
  EXPECT_EQ(probe_gpio_follow_irqs(), 2);
  EXPECT_EQ(hostk_gpio_irq_count(4), 2u);
  ASSERT_EQ(hostk_gpio_change_count(5), 3u);  // initial low, high, low
  uint64_t t;
  int level;
  ASSERT_EQ(hostk_gpio_change(5, 1, &t, &level), 0);
  EXPECT_EQ(t, 1500u);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(hostk_gpio_change(5, 2, &t, &level), 0);
  EXPECT_EQ(t, 4000u);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(hostk_gpio_level(5), 0);
  probe_gpio_follow_stop();
  EXPECT_EQ(hostk_gpio_label(4), nullptr);
  EXPECT_EQ(hostk_violation_count(), 0u) << Violations();
}

// A late interrupt runs with the time and line level of when it runs; an
// edge while one is still waiting merges into it, as the GPIO block's one
// pending bit per line does.
TEST_F(Hostk, LateInterruptsSeeTheirOwnTimeAndMerge) {
  ASSERT_EQ(probe_gpio_follow_start(), 0);
  hostk_set_latency(HOSTK_LATENCY_IRQ, 10000, 0, 1);
  hostk_gpio_drive(4, 1);
  hostk_advance_ns(9999);
  EXPECT_EQ(probe_gpio_follow_irqs(), 0);
  hostk_advance_ns(1);
  EXPECT_EQ(probe_gpio_follow_irqs(), 1);
  EXPECT_EQ(hostk_gpio_level(5), 1);
  hostk_gpio_drive(4, 0);
  hostk_advance_ns(3000);
  hostk_gpio_drive(4, 1);  // merges into the waiting falling edge
  hostk_advance_ns(20000);
  EXPECT_EQ(probe_gpio_follow_irqs(), 2);
  EXPECT_EQ(hostk_gpio_irq_merged(4), 1u);
  EXPECT_EQ(hostk_gpio_change_count(5), 2u) << "the handler read the line high again";
  // Seeded jitter: the same seed gives the same delays.
  uint64_t t1 = 0, t2 = 0;
  for (uint64_t *t : {&t1, &t2}) {
    hostk_set_latency(HOSTK_LATENCY_IRQ, 0, 5000, 99);
    uint64_t before = hostk_now_ns();
    hostk_gpio_drive(4, 0);
    while (hostk_gpio_level(5) != 0) hostk_advance_ns(1);
    *t = hostk_now_ns() - before;
    hostk_gpio_drive(4, 1);
    hostk_advance_ns(10000);
  }
  EXPECT_EQ(t1, t2);
  EXPECT_LE(t1, 5000u);
  probe_gpio_follow_stop();
  EXPECT_EQ(hostk_violation_count(), 0u) << Violations();
}

// A late hrtimer callback that forwards its timer keeps the schedule: the
// next expiry counts from the last one, not from when the callback ran.
uint64_t SecondRunLate(void *, hostk_latency_kind kind, unsigned long n, unsigned, uint64_t) {
  return kind == HOSTK_LATENCY_HRTIMER && n == 1 ? 300000 : 0;
}

TEST_F(Hostk, LateHrtimerKeepsItsForwardedSchedule) {
  hostk_set_latency_hook(&SecondRunLate, nullptr);
  probe_start_hrtimer(100000);  // then forwarded by 250 us per run
  hostk_advance_ns(100000);
  EXPECT_STREQ(probe_order(), "h");
  hostk_advance_ns(250000 + 299999);
  EXPECT_STREQ(probe_order(), "h") << "the second run is 300 us late";
  hostk_advance_ns(1);
  EXPECT_STREQ(probe_order(), "hh");
  // Forwarded from 350 us past the late run at 650 us: 850 us.
  hostk_advance_ns(199999);
  EXPECT_STREQ(probe_order(), "hh");
  hostk_advance_ns(1);
  EXPECT_STREQ(probe_order(), "hhh");
  hostk_set_latency_hook(nullptr, nullptr);
  EXPECT_EQ(hostk_violation_count(), 0u) << Violations();
}

}  // namespace
