// The AM335x models of the host kernel layer: the EDMA engine's transfer
// rules and the dual-mode timer's DMA request line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostk.h"
#include "hostk_am335x.h"
#include "hostk_probe_am335x.h"

namespace {

class HostkAm335x : public ::testing::Test {
 protected:
  void SetUp() override { hostk_reset(); }
  void TearDown() override {
    for (size_t i = 0; i < hostk_violation_count(); i++) ADD_FAILURE() << hostk_violation(i);
    hostk_reset();
  }
};

TEST_F(HostkAm335x, ASyncSetStepsArraysFramesLinksAndChains) {
  ASSERT_EQ(probe_edma_setup(), 0);
  hostk_edma_stats st;
  for (int i = 0; i < 6; i++) ASSERT_EQ(probe_edma_trigger(), 0);
  const unsigned char *d = probe_edma_dst();
  // Frame 1 from source 0, frame 2 from source 10 (frame index after the
  // last array); destination contiguous.
  EXPECT_EQ(std::vector<int>(d, d + 12), (std::vector<int>{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}));
  // The chained one-shot set moved once; the five later chains found it used up.
  EXPECT_EQ(d[40], 60);
  EXPECT_EQ(d[41], 61);
  hostk_edma_get_stats(&st);
  EXPECT_EQ(st.null_triggers, 5u);
  EXPECT_EQ(probe_edma_irqs(), 1) << "one completion interrupt, at the last array, under the chained code";
  EXPECT_EQ(st.irqs, 1u);
  // The link reloaded the set: the next trigger starts over.
  ASSERT_EQ(probe_edma_trigger(), 0);
  EXPECT_EQ(d[0], 0);
  hostk_edma_get_stats(&st);
  EXPECT_EQ(st.transfers, 6u + 2u + 1u) << "arrays moved";
  probe_edma_teardown();
  EXPECT_EQ(hostk_edma_claimed(), 0u);
  EXPECT_EQ(hostk_dma_live(), 0u);
}

TEST_F(HostkAm335x, UnacknowledgedTimerOverflowHidesTheNextDmaEvent) {
  hostk_of_add_node("timer", "/ocp/timer@48044000", 1, 0x48044000u, 0x400);
  ASSERT_EQ(probe_timer_start(), 0);
  hostk_advance_ns(10'000'000);
  hostk_dmtimer_state st;
  hostk_dmtimer_get(4, &st);
  EXPECT_EQ(st.overflows, 80u) << "24 MHz, load -3000: 8000 overflows a second";
  EXPECT_EQ(st.dma_events, 1u) << "the request line stays high until acknowledged";
  probe_timer_ack();
  hostk_advance_ns(250'000);
  hostk_dmtimer_get(4, &st);
  EXPECT_EQ(st.dma_events, 2u);
  hostk_edma_stats es;
  hostk_edma_get_stats(&es);
  EXPECT_EQ(es.events, 2u);
  probe_timer_stop();
  EXPECT_EQ(hostk_dmtimer_claimed(), 0);
  EXPECT_EQ(hostk_of_refs_held(), 0);
}

}  // namespace
