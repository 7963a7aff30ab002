// Receiver: frames from the headset base decoded into codes, with the line
// code's tolerances, the short-pulse check, noise, the clock's wrap, the
// input events and the test capture.
#include <cstdio>

#include "dhsg_fixture.h"
#include "kesttvr_dhsg_linecode.h"

namespace dhsgtest {
namespace {

using dhsgemu::Encode;
using dhsgemu::Pulse;
using DhsgRx = DhsgTest;

constexpr uint64_t kFrameDone = 12 * kMs;  // the byte check runs 11.25 ms after the first edge

const std::vector<Ev> kPressA = {{kEvKey, kKeyA, 1}, {kEvKey, kKeyA, 0}};

// The pure decoder over edge times, the driver's own code path for each
// received frame.
TEST(DhsgLineCode, DecodesEdgeTimes) {
  struct Case {
    const char *what;
    std::vector<uint32_t> edges;
    int want;  // -1: discarded
  } cases[] = {
      {"lone start pulse", {1000}, 0},
      {"0x22 exact", {1000, 3500, 8500}, 0x22},
      {"0x44 exact", {1000, 2250, 7250}, 0x44},
      {"all ones", {0, 1250, 2500, 3750, 5000, 6250, 7500, 8750}, 0x7f},
      {"+312 accepted", {1000, 1000 + 1250 + 312}, 0x40},
      {"-312 accepted", {1000, 1000 + 1250 - 312}, 0x40},
      {"+313 discarded", {1000, 1000 + 1250 + 313}, -1},
      {"-313 discarded", {1000, 1000 + 1250 - 313}, -1},
      {"two pulses in one cell", {1000, 2250, 2400}, -1},
      {"pulse after the last cell", {1000, 1000 + 8 * 1250}, -1},
      {"wrap between edges", {1023999000u, 1023999000u + 1250 - 1024000000u, 1023999000u + 3750 - 1024000000u}, 0x50},
      {"far-apart garbage", {5, 4000000000u}, -1},
  };
  for (auto &c : cases) {
    std::vector<uint32_t> e = c.edges;
    int bad = 0;
    EXPECT_EQ(kesttvr_dhsg_rx_decode(e.data(), static_cast<int>(e.size()) - 1, &bad), c.want) << c.what;
  }
}

// Every code the base can send, at exact timing: the test capture shows
// each one, and only 0x22 and 0x44 become key presses.
TEST_F(DhsgRx, EveryCodeAtExactTiming) {
  LoadAttached();
  for (int code = 0; code < 0x80; code++) {
    hostk_input_clear_events();
    hostk_log_clear();
    ASSERT_EQ(SendTest(0x00), 0);
    base().SendCode(static_cast<uint8_t>(code));
    Advance(kFrameDone);
    EXPECT_EQ(ReadTest(), static_cast<uint32_t>(code) + 0x300u) << std::hex << code;
    bool valid = code == 0x22 || code == 0x44;
    EXPECT_EQ(Events(), valid ? kPressA : std::vector<Ev>{}) << std::hex << code;
    EXPECT_EQ(Logged("Invalid DHSG code received"), !valid) << std::hex << code;
    Advance(40 * kMs);  // the test command's own frame goes out meanwhile
  }
}

// Where a pulse may start: one cell after the previous one, 312 us either
// way; anything further discards the frame with an error line.
TEST_F(DhsgRx, AcceptanceWindow) {
  LoadAttached();
  struct Case {
    size_t pulse;  // which pulse of 0x22 (cells 0, 2, 6) is moved
    int shift_us;
    bool accepted;
  } cases[] = {
      {1, 0, true},     {1, 312, true},   {1, -312, true}, {1, 313, false},
      {1, -313, false}, {2, 312, true},   {2, -312, true}, {2, 313, false},
      {2, -313, false}, {1, 600, false},  {2, -700, false},
  };
  for (auto &c : cases) {
    hostk_input_clear_events();
    hostk_log_clear();
    auto p = Encode(0x22);
    p[c.pulse].start_us += c.shift_us;
    base().Send(p);
    Advance(kFrameDone);
    EXPECT_EQ(Events(), c.accepted ? kPressA : std::vector<Ev>{}) << c.pulse << " " << c.shift_us;
    EXPECT_EQ(Logged("Bitstart at invalid position"), !c.accepted) << c.pulse << " " << c.shift_us;
    EXPECT_EQ(dhsg_probe_rx_status(), 0);
    Advance(20 * kMs);
  }
  // The deviation printed is the pulse's distance from its cell start.
  hostk_log_clear();
  auto p = Encode(0x44);
  p[1].start_us += 400;
  base().Send(p);
  Advance(kFrameDone);
  EXPECT_TRUE(Logged("Bitstart at invalid position, delta t = 400 us"));
}

// A pulse that is over before the bit check 208 us after its edge spoils
// the frame: no event and no error line, only debug lines. Longer ones are
// bits like any other.
TEST_F(DhsgRx, TooShortPulses) {
  LoadAttached();
  struct Case {
    size_t pulse;
    int width_us;
    bool accepted;
  } cases[] = {
      {0, 20, false}, {0, 200, false}, {1, 150, false}, {2, 200, false},
      {0, 220, true}, {2, 300, true},  {1, 900, true},
  };
  for (auto &c : cases) {
    hostk_input_clear_events();
    hostk_log_clear();
    ASSERT_EQ(SendTest(0x00), 0);
    auto p = Encode(0x44);
    p[c.pulse].width_us = c.width_us;
    base().Send(p);
    Advance(kFrameDone);
    EXPECT_EQ(Events(), c.accepted ? kPressA : std::vector<Ev>{}) << c.pulse << " " << c.width_us;
    EXPECT_EQ(ErrorLines(), 0u) << c.pulse << " " << c.width_us;
    // A spoiled frame is no decoded frame: the test capture still waits.
    EXPECT_EQ(ReadTest(), c.accepted ? 0x344u : 0x80000000u) << c.pulse << " " << c.width_us;
    Advance(40 * kMs);
  }
}

// Noise: more edges than a frame holds, a glitch between two bits, and two
// frames overlapping. None of it yields a code, nothing is written past
// the edge table, and the next clean frame is decoded as ever.
TEST_F(DhsgRx, NoiseDiscardsTheFrameOnly) {
  LoadAttached();
  std::vector<Pulse> burst;
  for (int i = 0; i < 14; i++) burst.push_back({i * 700, 300});
  // Two pulses in cell 7 after 0x20: added twice, bit 0 would carry into
  // bit 1 and make the valid 0x22 out of noise.
  std::vector<Pulse> glitch = {{0, 625}, {2500, 625}, {8750, 100}, {8900, 500}};
  std::vector<Pulse> one = Encode(0x22);
  struct Case {
    const char *what;
    std::vector<std::vector<Pulse>> frames;
    std::vector<uint64_t> delays_us;
  } cases[] = {
      {"14 edges", {burst}, {0}},
      {"glitch in a cell", {glitch}, {0}},
      {"overlapping frames", {one, one}, {0, 1900}},
  };
  for (auto &c : cases) {
    hostk_input_clear_events();
    hostk_log_clear();
    for (size_t i = 0; i < c.frames.size(); i++) base().Send(c.frames[i], c.delays_us[i]);
    for (int i = 0; i < 30; i++) {
      Advance(kMs);
      EXPECT_LE(dhsg_probe_rx_bitcnt(), 8) << c.what;
      int st = dhsg_probe_rx_status();
      EXPECT_TRUE(st == 0 || st == 1 || st == 3) << c.what << " status " << st;
    }
    EXPECT_EQ(Events(), std::vector<Ev>{}) << c.what;
    base().SendCode(0x44);
    Advance(kFrameDone);
    EXPECT_EQ(Events(), kPressA) << c.what;
    Advance(20 * kMs);
  }
}

// The microsecond clock wraps at 1024 s; a frame across the wrap decodes
// like any other, wherever in the frame the wrap falls.
TEST_F(DhsgRx, FrameAcrossTheClockWrap) {
  LoadAttached();
  for (int64_t before_us : {1, 600, 1300, 4000, 8800, 11000}) {
    hostk_input_clear_events();
    // 1,766,000,640 s is a multiple of 1024: the clock wraps there.
    hostk_set_wallclock(1766000640 - 1, static_cast<long>(1000000 - before_us));
    base().SendCode(0x22);
    Advance(kFrameDone);
    EXPECT_EQ(Events(), kPressA) << before_us;
    EXPECT_EQ(ErrorLines(), 0u) << before_us;
    Advance(20 * kMs);
  }
}

// Presence is reported as SW_MICROPHONE_INSERT; codes become key events
// only while a headset is attached, and nothing is logged as an error for
// a frame while none is.
TEST_F(DhsgRx, CodesAndPresenceAsInputEvents) {
  Load();
  base().SendCode(0x22);
  Advance(kFrameDone);
  EXPECT_EQ(Events(false), std::vector<Ev>{}) << "nothing before the first evaluation";
  Advance(1000 * kMs);
  EXPECT_EQ(Events(false), (std::vector<Ev>{{kEvSw, kSwMic, 0}}));

  hostk_input_clear_events();
  base().Plug(true);
  Advance(1100 * kMs);
  base().SendCode(0x44);
  Advance(kFrameDone);
  base().SendCode(0x13);
  Advance(kFrameDone);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kEvSw, kSwMic, 1}, {kEvKey, kKeyA, 1}, {kEvKey, kKeyA, 0}}));
  EXPECT_TRUE(Logged("Invalid DHSG code received: 0x0013"));

  hostk_input_clear_events();
  hostk_log_clear();
  base().Plug(false);
  Advance(1100 * kMs);
  ASSERT_EQ(SendTest(0x00), 0);
  base().SendCode(0x22);
  Advance(kFrameDone);
  base().SendCode(0x05);
  Advance(kFrameDone);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kEvSw, kSwMic, 0}}));
  EXPECT_EQ(ErrorLines(), 0u);
  EXPECT_EQ(ReadTest(), 0u) << "the second frame cleared the capture";
}

// The test capture: 0 before any test command, waiting after one, the
// first frame decoded after it (with 0x200 while attached), 0 after the
// next frame.
TEST_F(DhsgRx, TestCapture) {
  Load();
  EXPECT_EQ(ReadTest(), 0u);
  ASSERT_EQ(SendTest(0x11), 0);
  EXPECT_EQ(ReadTest(), 0x80000000u);
  Advance(40 * kMs);
  EXPECT_EQ(ReadTest(), 0x80000000u) << "our own transmission is not an answer";
  base().SendCode(0x2a);
  Advance(kFrameDone);
  EXPECT_EQ(ReadTest(), 0x12au) << "no headset: no 0x200";
  base().SendCode(0x22);
  Advance(kFrameDone);
  EXPECT_EQ(ReadTest(), 0u);

  base().Plug(true);
  Advance(1100 * kMs);
  ASSERT_EQ(SendTest(0x11), 0);
  base().SendCode(0x00);
  Advance(kFrameDone);
  EXPECT_EQ(ReadTest(), 0x300u);
}

// Interrupt latency delays every stamp alike: with random jitter well
// inside the tolerance every frame still decodes.
TEST_F(DhsgRx, JitteredInterruptsStillDecode) {
  hostk_set_latency(HOSTK_LATENCY_IRQ, 20 * kUs, 120 * kUs, 7);
  LoadAttached();
  for (int i = 0; i < 50; i++) {
    base().SendCode(i % 2 ? 0x22 : 0x44);
    Advance(kFrameDone + 8 * kMs);
  }
  size_t presses = 0;
  for (const Ev &e : Events())
    if (e.type == kEvKey && e.value == 1) presses++;
  EXPECT_EQ(presses, 50u);
  EXPECT_EQ(ErrorLines(), 0u);
}

// A chattering input line (a stuck contact toggling every 100 us) for a
// fifth of a second: what it costs, and that it raises nothing and stops
// nothing.
TEST_F(DhsgRx, ChatteringInputLineCost) {
  LoadAttached();
  hostk_log_clear();
  hostk_input_clear_events();
  size_t irqs0 = hostk_gpio_irq_count(32);
  std::vector<Pulse> chatter;
  for (int i = 0; i < 1000; i++) chatter.push_back({i * 200, 100});
  base().Send(chatter);
  Advance(200 * kMs);
  size_t irqs = hostk_gpio_irq_count(32) - irqs0, lines = hostk_log_count();
  std::printf("chattering input, 200 ms: %zu interrupts, %zu log lines (%zu at error level)\n", irqs, lines,
              ErrorLines());
  EXPECT_EQ(irqs, 1000u);
  EXPECT_EQ(Events(), std::vector<Ev>{});
  EXPECT_EQ(ErrorLines(), 0u) << "noise spoils frames silently";
  // One debug line per edge, one per frame window's byte check; the bit
  // check never runs, every edge restarts it.
  EXPECT_NEAR(static_cast<double>(lines), 1000.0 + 200.0 / 11.25, 3.0);
  Advance(20 * kMs);
  base().SendCode(0x22);
  Advance(kFrameDone);
  EXPECT_EQ(Events(), kPressA);
}

}  // namespace
}  // namespace dhsgtest
