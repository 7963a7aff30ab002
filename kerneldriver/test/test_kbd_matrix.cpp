// The key-matrix scanner of the AM335x boards, through the whole chain:
// timer, DMA, McSPI0 shift-out and GPIO sampling on the SoC model, the board
// emulator's keys and LEDs, the debouncer and the keyboard's input device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "kbd_fixture.h"

extern "C" {
// Declared by hand so that a test can hold a GPIO line itself: the "GPIO lines" case takes 61
// before the driver loads and gives it back before the leak checks.
int gpio_request(unsigned int gpio, const char *label);
void gpio_free(unsigned int gpio);
}

namespace kbdtest {
namespace {

constexpr uint64_t kMs = 1'000'000;

// Key numbers by column and row as the keypad is laid out (0: no key).
constexpr uint8_t kKeyNumbers[8][8] = {
    {0, 0x1F},
    {0, 0x82, 0x83, 0x86, 0x87, 0x8A, 0x8B, 0x00},
    {0, 0x81, 0x84, 0x85, 0x88, 0x89, 0x8C, 0x8D},
    {0, 0x15, 0x18, 0x16, 0x17, 0x8F, 0x43, 0x8E},
    {0, 0x33, 0x36, 0x39, 0x3B, 0x7F, 0x22, 0x24},
    {0, 0x32, 0x35, 0x38, 0x30, 0x42, 0x23, 0x20},
    {0, 0x31, 0x34, 0x37, 0x3A, 0x41, 0x00, 0x21},
    {0, 0x12, 0x11, 0x13, 0x14, 0x10, 0x00, 0x00},
};

// The input key code the main port's key table gives a key number.
unsigned KeyCode(unsigned number) {
  // 0x81 to 0x8F become 0x200 to 0x20E; 0x84, for example, is 132, and 0x200 + 132 - 129 gives
  // 0x203.
  if (number >= 129 && number <= 143) return 0x200 + number - 129;
  return number;  // all matrix numbers below 128 map to themselves
}

// Adds nanosecond steps, a key-event filter and LED measurement to the common fixture. El reads
// what the last MeasureSecond stored in views_, so a measurement has to follow each LED change
// that a test wants to see.
class KbdMatrix : public KbdTest {
 protected:
  void AdvanceNs(uint64_t ns) { hostk_advance_ns(ns); }

  // Key events the input core passed on, as {code, value}.
  std::vector<std::pair<unsigned, int>> Keys() {
    // Reading does not consume the events: they pile up until hostk_input_clear_events(), so a
    // test clears them first when it wants an exact list.
    std::vector<std::pair<unsigned, int>> v;
    for (auto &e : Events())
      if (e.type == kKey) v.push_back({e.code, e.value});
    return v;
  }

  // Returns at the moment of release. The break is still to be debounced, so the caller must
  // advance further before it looks for it.
  void Tap(int c, int r, uint64_t ms) {
    board_->Press(c, r);
    Advance(ms);
    board_->Release(c, r);
  }

  const kbdemu::LedElementView &El(int pos, int e) { return views_[pos].element[e]; }
  void MeasureSecond() {
    board_->StartMeasure();
    Advance(1000);
    // The views are copied for all 19 positions at once, so one simulated second serves every
    // position a test checks.
    for (int p = 0; p < 19; p++) views_[p] = board_->Measure(p);
  }
  std::array<kbdemu::LedView, 19> views_;
};

// ---- keys ------------------------------------------------------------------

TEST_F(KbdMatrix, EveryKeyOfBothBoardsReportsItsCode) {
  for (bool small_case : {false, true}) {
    SCOPED_TRACE(small_case ? "small case" : "full size");
    LoadMatrix(small_case);
    // Column 0 carries just the hook, which debounces more slowly and is tested after these loops.
    for (int c = 1; c <= 7; c++) {
      for (int r = 1; r <= 7; r++) {
        hostk_input_clear_events();
        // 100 ms covers the slowest make, two samples 12.5 ms apart plus a 62.5 ms interrupt
        // period, 87.5 ms in all. The wait after the release covers the break in the same way.
        Tap(c, r, 100);
        Advance(100);
        unsigned number = kKeyNumbers[c][r];
        // Column 4, row 5 is 0x7F in the small case. The full-size board reports 0x43 there, the
        // same number as column 3, row 6.
        if (!small_case && number == 0x7F) number = 0x43;
        // Four positions inside the scanned range have no key: column 1 row 7, column 6 row 6, and
        // column 7 rows 6 and 7. Pressing them must stay silent.
        if (number == 0) {
          EXPECT_TRUE(Keys().empty()) << "column " << c << " row " << r << " has no key";
          continue;
        }
        // Comparing the whole list also rejects repeats and stray codes from other columns or
        // rows.
        auto want = std::vector<std::pair<unsigned, int>>{{KeyCode(number), 1}, {KeyCode(number), 0}};
        EXPECT_EQ(Keys(), want) << "column " << c << " row " << r;
        char line[80];
        // The log carries the key number, not the input code: column 2, row 2 is logged as 84
        // while its event has code 0x203.
        std::snprintf(line, sizeof(line), "Key make: 1 row: %d column: %d code: %X", r, c, number);
        EXPECT_TRUE(Logged(line)) << line;
      }
    }
    // The hook: column 0, row 1.
    hostk_input_clear_events();
    // The hook needs 16 samples to make and 24 to break, that is 200 ms and 300 ms. With up to
    // 62.5 ms until the next interrupt this gives 262.5 and 362.5 ms, hence the waits of 300 and
    // 400.
    board_->SetHook(true);
    Advance(300);
    board_->SetHook(false);
    Advance(400);
    EXPECT_EQ(Keys(), (std::vector<std::pair<unsigned, int>>{{31, 1}, {31, 0}}));
    EXPECT_EQ(board_->strobe_faults(), 0u);
    // The driver is unloaded while its board still exists, and both are gone before the next pass
    // loads the other case.
    Unload();
    board_.reset();
  }
}

TEST_F(KbdMatrix, KeyNeedsTwoEqualSamplesHookSixteenAndTwentyFour) {
  LoadMatrix(false);
  Advance(200);
  // One sample per 12.5 ms: a press shorter than that is seen at most once,
  // one longer than 25 ms at least twice.
  struct Case {
    bool hook;
    // For the hook, 185 ms is 14.8 sample periods, so at most 15 samples and one too few; 215 ms
    // is 17.2 periods, so at least 17. The result therefore does not depend on where the press
    // falls between two samples.
    uint64_t pressed_ms;
    bool made;
  } cases[] = {
      {false, 12, false}, {false, 26, true},
      // hook: 16 pressed entries to make
      {true, 185, false}, {true, 215, true},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(::testing::Message() << (k.hook ? "hook " : "key ") << k.pressed_ms << " ms");
    hostk_input_clear_events();
    if (k.hook) board_->SetHook(true); else board_->Press(3, 2);
    AdvanceNs(k.pressed_ms * kMs);
    if (k.hook) board_->SetHook(false); else board_->Release(3, 2);
    Advance(400);
    unsigned code = k.hook ? 31 : 0x18;
    // A press that is too short must leave no trace at all: without a make there must be no break
    // either.
    auto want = k.made ? std::vector<std::pair<unsigned, int>>{{code, 1}, {code, 0}}
                       : std::vector<std::pair<unsigned, int>>{};
    EXPECT_EQ(Keys(), want);
  }
  // The hook goes back on only after 24 released entries.
  board_->SetHook(true);
  // Long enough for the hook to be made, so that clearing the events leaves just the break to look
  // for.
  Advance(400);
  hostk_input_clear_events();
  board_->SetHook(false);
  AdvanceNs(285 * kMs);  // at most 23 released samples
  // The release was never accepted, so going back on must produce neither a break nor a second
  // make.
  board_->SetHook(true);
  Advance(400);
  EXPECT_TRUE(Keys().empty()) << "released for fewer than 24 entries";
  board_->SetHook(false);
  // The check follows directly, so the interrupt that leads to the break has to come within these
  // 315 ms. The waits earlier in the test decide where it falls.
  AdvanceNs(315 * kMs);  // at least 25
  EXPECT_EQ(Keys(), (std::vector<std::pair<unsigned, int>>{{31, 0}}));
}

TEST_F(KbdMatrix, KeyLatencyIsBoundedBySamplingAndTheInterruptPeriod) {
  LoadMatrix(false);
  Advance(137);
  for (int i = 0; i < 8; i++) {
    hostk_input_clear_events();
    uint64_t t0 = hostk_now_ns();
    board_->Press(5, 4);
    Advance(120);
    // With exactly one key event, the loop below is sure to find the make; without any, dt would
    // stay 0.
    ASSERT_EQ(Keys().size(), 1u);
    uint64_t dt = 0;
    for (size_t k = 0; k < hostk_input_event_count(); k++)
      if (hostk_input_event_get(k)->type == kKey) dt = hostk_input_event_get(k)->time_ns - t0;
    // Two samples (12.5 ms apart) plus up to one interrupt period of 62.5 ms.
    EXPECT_GT(dt, 12 * kMs);
    // 2 * 12.5 + 62.5 = 87.5 ms, rounded up. The lower bound holds because the second equal sample
    // comes 12.5 ms after the first, which cannot precede the press.
    EXPECT_LE(dt, 88 * kMs);
    board_->Release(5, 4);
    // At least 100 ms, so the break has arrived before the next round clears the events. The extra
    // 7 ms per round moves the next press to another point of the sampling and interrupt periods.
    AdvanceNs((100 + 7 * i) * kMs);
  }
}

TEST_F(KbdMatrix, BouncingContactsAndSeveralKeysAtOnce) {
  LoadMatrix(true);
  Advance(100);
  // Contacts that bounce for 8 ms on press and on release.
  auto bounce = [&](int c, int r, bool to_pressed) {
    // Starts with the new state, alternates every millisecond and ends on the old state, before
    // the final call settles it. The 8 ms are shorter than a sample period, so at most one sample
    // falls into the bouncing.
    for (int i = 0; i < 8; i++) {
      if ((i % 2 == 0) == to_pressed) board_->Press(c, r); else board_->Release(c, r);
      AdvanceNs(kMs);
    }
    if (to_pressed) board_->Press(c, r); else board_->Release(c, r);
  };
  for (int i = 0; i < 5; i++) {
    bounce(2, 3, true);
    // The growing waits shift the bouncing against the 12.5 ms sampling grid from round to round.
    Advance(150 + 3 * i);
    bounce(2, 3, false);
    Advance(150 + 5 * i);
  }
  std::vector<std::pair<unsigned, int>> want;
  // Column 2, row 3 is key number 0x85, code 0x204. Five presses must give five clean pairs, with
  // nothing added by the bouncing.
  for (int i = 0; i < 5; i++) want.insert(want.end(), {{0x204, 1}, {0x204, 0}});
  EXPECT_EQ(Keys(), want);

  // Several keys, same column and different columns, pressed together.
  hostk_input_clear_events();
  std::vector<std::pair<int, int>> keys{{1, 1}, {1, 6}, {4, 6}, {7, 5}, {6, 7}};
  for (auto &[c, r] : keys) board_->Press(c, r);
  Advance(150);
  // Collected in a set because the order in which keys pressed together are reported is not part
  // of the check.
  std::set<unsigned> made;
  for (auto &[code, v] : Keys()) if (v == 1) made.insert(code);
  EXPECT_EQ(made, (std::set<unsigned>{0x201, 0x20A, 0x22, 0x10, 0x21}));
  board_->ReleaseAll();
  Advance(150);
  // The events were not cleared after the press, so this counts five makes and five breaks.
  EXPECT_EQ(Keys().size(), 10u);
}

TEST_F(KbdMatrix, HeldBackScanLosesOnlyWhatTheFullRingOverwrites) {
  LoadMatrix(false);
  Advance(200);
  hostk_input_clear_events();
  // Holds back the scan while sampling goes on filling the ring. At one entry per 12.5 ms, its 79
  // usable slots last about 987 ms; the 2000 ms held here would need 160.
  hostk_workqueue_hold("kest_key_scan", 1);
  board_->Press(4, 1);  // pressed at the start: in the kept entries
  Advance(500);
  board_->Release(4, 1);
  Advance(500);
  board_->Press(7, 1);  // pressed and released while the ring is full: lost
  Advance(300);
  board_->Release(7, 1);
  Advance(300);
  board_->Press(6, 1);  // still pressed when the scan resumes
  Advance(400);
  EXPECT_TRUE(Keys().empty());
  // One slot stays free when the ring is full, so that equal indices can mean empty, as they must
  // after the scan has caught up.
  EXPECT_EQ((keybuf_windex + 1) % 80, keybuf_rindex) << "ring full";
  hostk_workqueue_hold("kest_key_scan", 0);
  Advance(200);
  // The first key comes out complete and the last one as a make. Column 7, row 1, code 0x12, is
  // missing because it was pressed 1000 ms into the hold, when the ring was already full.
  EXPECT_EQ(Keys(), (std::vector<std::pair<unsigned, int>>{{0x33, 1}, {0x33, 0}, {0x31, 1}}));
  EXPECT_EQ(keybuf_windex, keybuf_rindex);
  for (int i = 1; i < 64; i++) EXPECT_LE(PressCounts[i], 4) << i;
  // The break shows that debouncing carries on normally after the backlog.
  board_->Release(6, 1);
  Advance(200);
  EXPECT_EQ(Keys().back(), (std::pair<unsigned, int>{0x31, 0}));
}

// ---- LEDs ------------------------------------------------------------------

// What a position shows for LED parameters p and q at the given intensities.
struct Expected {
  uint8_t blink;  // bit k: phase k lit
  // Share of the PWM steps lit during a lit phase, from 0 to 1, for each of the two elements.
  double duty[2];
};
Expected Expect(int pos, int p, int q, const int inten[6]) {
  // Indexed by p, with phase 0 in the top bit. 0xA000, for example, lights phases 0 and 2 and
  // gives blink 0x05; 0xFF00 is steady light; p of 0, 6 and 7 is dark.
  static const uint16_t patterns[8] = {0, 0x8000, 0xA000, 0xF000, 0xFF00, 0xAA00, 0, 0};
  uint8_t blink = 0;
  for (int k = 0; k < 8; k++)
    if (patterns[p] & (1u << (15 - k))) blink |= uint8_t(1u << k);
  int first, second;
  if (pos == 18) {
    // Position 18 ignores q: both elements follow the fifth intensity.
    first = second = inten[5];
  } else {
    // -1 switches the element off. q 1 lights the second element, q 2 the first and q 3 both, with
    // intensities of their own. q 0 is not off: it gives both elements intensity 0, which still
    // lights one step.
    static const int kFirst[4] = {0, -1, 2, 3}, kSecond[4] = {0, 1, -1, 4};
    first = kFirst[q] < 0 ? -1 : (q == 0 ? 0 : inten[kFirst[q]]);
    second = kSecond[q] < 0 ? -1 : (q == 0 ? 0 : inten[kSecond[q]]);
  }
  // Intensity i lights i + 1 of 100 steps: 0 gives 0.01, 70 gives 0.71, and both 99 and 100 give
  // full light.
  auto steps = [](int i) { return i < 0 ? 0.0 : std::min(100, i + 1) / 100.0; };
  return {blink, {steps(first), steps(second)}};
}

TEST_F(KbdMatrix, EveryBlinkPatternAndColourOnEveryPositionOfBothCases) {
  // The intensities expected right after loading, since this test sets none. Entry 0 is not used
  // by Expect.
  const int inten[6] = {0, 75, 75, 70, 70, 100};
  for (bool small_case : {false, true}) {
    SCOPED_TRACE(small_case ? "small case" : "full size");
    LoadMatrix(small_case);
    // Round n gives position pos the combination (n + pos) mod 32 of p and
    // q, so over 32 rounds every position shows every combination.
    for (int n = 0; n < 32; n++) {
      for (int pos = 0; pos < 19; pos++) {
        // In round 5, position 9 gets combination 14, which is p 3 and q 2.
        int combo = (n + pos) % 32, p = combo / 4, q = combo % 4;
        // LEDs 1-15 are positions 0-14, 33-35 are 15-17, 37 is 18.
        int led = pos < 15 ? pos + 1 : pos == 18 ? 37 : pos + 18;
        LED_Setmode(led, p, q);
      }
      MeasureSecond();
      for (int pos = 0; pos < 19; pos++) {
        int combo = (n + pos) % 32, p = combo / 4, q = combo % 4;
        SCOPED_TRACE(::testing::Message() << "position " << pos << " p " << p << " q " << q);
        // The small case has no LEDs at 10-14, the full-size one none at 18.
        bool wired = small_case ? !(pos >= 10 && pos <= 14) : pos != 18;
        EXPECT_EQ(views_[pos].wired, wired);
        // Checked before the unwired positions are skipped: the driver records the request whether
        // or not the case has an LED there.
        EXPECT_EQ(led_modi[pos] & 3, q);
        if (!wired) continue;
        Expected x = Expect(pos, p, q, inten);
        for (int e = 0; e < 2; e++) {
          // An element that is switched off must not show the blink pattern at all. The tolerance
          // of 0.005 used below is half a PWM step, so an intensity wrong by one fails.
          uint8_t blink = x.duty[e] > 0 ? x.blink : 0;
          EXPECT_EQ(El(pos, e).blink, blink) << "element " << e;
          for (int k = 0; k < 8; k++)
            EXPECT_NEAR(El(pos, e).phase[k], (blink & (1u << k)) ? x.duty[e] : 0.0, 0.005)
                << "element " << e << " phase " << k;
        }
      }
    }
    EXPECT_EQ(board_->strobe_faults(), 0u);
    Unload();
    board_.reset();
  }
}

TEST_F(KbdMatrix, PowerSaveKeepsPositionsFifteenAndEighteenAndBrightnessFollows) {
  LoadMatrix(true);  // the case with an LED at position 18
  for (int led : {1, 5, 15, 33, 34, 35, 36, 37}) LED_Setmode(led, 4, 3);
  SetPowersafe(1);
  MeasureSecond();
  for (int pos : {0, 4, 9, 16, 17}) EXPECT_EQ(El(pos, 0).duty, 0.0) << pos;
  EXPECT_NEAR(El(15, 0).duty, 0.71, 0.005);
  EXPECT_NEAR(El(18, 0).duty, 1.0, 0.005);

  // Brightness through the keyboard ioctl; in power save only 15 and 18 show it.
  orvikkbd_ioctl_data d;
  std::memset(&d, 0, sizeof(d));
  d.device = "mb";
  // These set intensities 1 to 5. The duties expected below fit a scaling by 100/256, rounded
  // down: 64 gives 25 and so 26 steps, 128 gives 51, 32 gives 13, and 0 still lights one.
  int b[5] = {255, 128, 64, 32, 0};
  std::memcpy(d.brightness, b, sizeof(b));
  ASSERT_EQ(hostk_devnode_ioctl("kest", "keyboards", ORVIKKBD_IOC_SET_BRIGHTNESS, &d), 0);
  LED_Setmode(5, 4, 2);  // changes led_modi only, while power save lasts
  MeasureSecond();
  EXPECT_NEAR(El(15, 0).duty, 0.26, 0.005);
  EXPECT_NEAR(El(15, 1).duty, 0.13, 0.005);
  EXPECT_NEAR(El(18, 0).duty, 0.01, 0.005);
  EXPECT_EQ(El(4, 0).duty, 0.0);
  // Leaving power save brings back the recorded modes. LED 5 is position 4 and now has q 2, so
  // just its first element is lit, while positions 0 and 16 return with both elements.
  SetPowersafe(0);
  MeasureSecond();
  EXPECT_NEAR(El(0, 0).duty, 0.26, 0.005);
  EXPECT_NEAR(El(0, 1).duty, 0.13, 0.005);
  EXPECT_NEAR(El(4, 0).duty, 0.51, 0.005) << "the request made during power save";
  EXPECT_EQ(El(4, 1).duty, 0.0);
  EXPECT_NEAR(El(16, 0).duty, 0.26, 0.005);

  // Values outside 0-255 from the ioctl are taken as the nearest end.
  LED_Set_Brightness(1000, -5, 300, 255, 256);
  // 1000, 300 and 256 count as 255, which becomes 99 and lights all 100 steps; -5 becomes 0.
  EXPECT_EQ(std::vector<int>(led_intensities + 1, led_intensities + 6), (std::vector<int>{99, 0, 99, 99, 99}));
}

TEST_F(KbdMatrix, RequestDuringTheRunningTransferShowsFromTheNextWord) {
  LoadMatrix(false);
  // With full duty the bits in the board's word depend on the requested mode alone and not on the
  // PWM step at which they are read.
  LED_Set_Brightness(255, 255, 255, 255, 255);  // every PWM step lit
  Advance(50);
  // Held through all 400 rounds, about 105 ms, which is long enough for the make to be reported
  // while the LEDs change.
  board_->Press(3, 6);  // key 0x43 scanning on while the LEDs churn
  for (int i = 0; i < 400; i++) {
    LED_Setmode(1, 4, 3);  // position 0: byte 1 bits 4 and 5
    // A word goes out every 125 us, so 130 us always contain at least one that starts after the
    // request.
    AdvanceNs(130'000);
    EXPECT_EQ(board_->word()[1] & 0x30, 0x30) << "round " << i;
    LED_Setmode(1, 0, 3);
    // The added 0 to 6 us keep moving the requests to other points within the running transfer.
    AdvanceNs(130'000 + 1000 * (i % 7));
    EXPECT_EQ(board_->word()[1] & 0x30, 0) << "round " << i;
  }
  EXPECT_EQ(board_->strobe_faults(), 0u);
  board_->Release(3, 6);
  Advance(150);
  EXPECT_EQ(Keys(), (std::vector<std::pair<unsigned, int>>{{0x43, 1}, {0x43, 0}}));
}

// ---- initialisation and cleanup ------------------------------------------

TEST_F(KbdMatrix, EveryInitFailureIsReportedAndCleanedUp) {
  struct Case {
    const char *name;
    std::function<void()> inject;
    // Not unique: -1, -2 and -22 each occur twice, so the message tells those cases apart.
    int code;
    const char *message;
  };
  // The first argument of most fail calls picks the request that fails, counted from 0. The
  // numbers thus follow the order in which init asks for its resources, and an additional request
  // early in init shifts them.
  std::vector<Case> cases{
      {"clock manager map", [] { hostk_fail_ioremap(0, 1); }, -1, nullptr},
      {"McSPI0 map", [] { hostk_fail_ioremap(1, 1); }, -2, nullptr},
      // Hung hardware ends the waits; cleanup then leaves the unclocked block alone.
      {"McSPI0 clock", [] { hostk_mcspi_set_stuck(1, 0); }, -1, "McSPI0 clock does not come up"},
      {"McSPI0 reset", [] { hostk_mcspi_set_stuck(0, 1); }, -2, "McSPI0 soft reset does not finish"},
      {"pattern buffer", [] { hostk_fail_dma_alloc(0, 1); }, -20, "Can not allocate SPI dma buffer Size 4800"},
      {"ack buffer", [] { hostk_fail_dma_alloc(1, 1); }, -21, "Can not allocate misc dma buffer Size 8"},
      {"key buffer", [] { hostk_fail_dma_alloc(2, 1); }, -22, "Can not allocate keyboard dma buffer Size 4000"},
      {"timer channel", [] { hostk_fail_edma_channel(0, 1); }, -23, "Can not get Timer DMA channel 48"},
      {"timer slot", [] { hostk_fail_edma_slot(0, 1); }, -24, "Can not allocate 2nd param entry for timer dma"},
      {"LED channel", [] { hostk_fail_edma_channel(1, 1); }, -25, "Can not get SPI DMA channel"},
      {"LED slots", [] { hostk_fail_edma_slot(1, 1); }, -26, "Can not allocate param entries for pattern array"},
      {"key channel", [] { hostk_fail_edma_channel(2, 1); }, -27, "Can not get keyboard DMA channel"},
      {"key slots", [] { hostk_fail_edma_slot(2, 1); }, -28, "Can not allocate param entries for key array"},
      {"GPIO bank 0 map", [] { hostk_fail_ioremap(2, 1); }, -30, nullptr},
      {"GPIO bank 1 map", [] { hostk_fail_ioremap(3, 1); }, -31, nullptr},
      {"GPIO lines", [] { ASSERT_EQ(gpio_request(61, "taken"), 0); }, -33, "Unable to request gpios: -16"},
      {"work queue", [] { hostk_fail_kmalloc(1, 1); }, -32, nullptr},  // the driver's own queue comes first
      {"timer request", [] { hostk_fail_dmtimer_request(0, 1); }, -10, "Could not get dmtimer 4"},
      {"timer clock", [] { hostk_fail_dmtimer_fclk(0, 1); }, -11, "Could not get timer clock"},
      {"timer DMA start", [] { hostk_fail_edma_start(0, 1); }, -22, "Timer DMA konnte nicht gestartet werden"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    hostk_reset();
    hostk_set_board("kest,am335x-sarno");
    board_ = std::make_unique<kbdemu::MatrixBoard>(false);
    // After the reset and the board, so that the fault is in place for init and nothing remains
    // from the previous case.
    c.inject();
    EXPECT_EQ(hostk_insmod_kest_kbdrv(), c.code);
    char line[64];
    std::snprintf(line, sizeof(line), "kest_kbulvo_init failed with code %d", c.code);
    EXPECT_TRUE(Logged(line));
    if (c.message) {
      EXPECT_TRUE(Logged(c.message)) << c.message;
    }
    // This line belongs to the test, not the driver, and would otherwise count as a leak below.
    if (c.code == -33) gpio_free(61);
    // From here on, whatever init had obtained before the failure must have been given back,
    // whichever step failed.
    EXPECT_EQ(hostk_iomap_live(), 0u);
    EXPECT_EQ(hostk_dma_live(), 0u);
    EXPECT_EQ(hostk_edma_claimed(), 0u);
    EXPECT_EQ(hostk_dmtimer_claimed(), 0);
    EXPECT_EQ(hostk_gpio_requested_count(), 0);
    EXPECT_EQ(hostk_kmalloc_live(), 0u);
    EXPECT_EQ(hostk_of_refs_held(), 0);
    EXPECT_FALSE(hostk_input_registered(kInput));
    for (size_t i = 0; i < hostk_violation_count(); i++) ADD_FAILURE() << hostk_violation(i);
    board_.reset();
  }
}

TEST_F(KbdMatrix, TimerNodeSearchAndClockSource) {
  // No timer node at all, then nodes without a register range in front.
  hostk_set_board("kest,am335x-sarno");
  board_ = std::make_unique<kbdemu::MatrixBoard>(false, false);
  // The search must report this node as unusable, go on, and then fail for lack of another one,
  // without keeping a reference to it.
  hostk_of_add_node("timer", "/ocp/timer-a", 0, 0, 0);
  EXPECT_EQ(hostk_insmod_kest_kbdrv(), -10);
  EXPECT_TRUE(Logged("unable to get io address of /ocp/timer-a"));
  EXPECT_TRUE(Logged("Unable to get timer node"));
  EXPECT_EQ(hostk_of_refs_held(), 0);
  board_.reset();

  struct Case {
    unsigned long fclk;
    bool source_fails;
    unsigned long rate;
    // The timer counts up from here to its overflow. 24000000 / 3000 gives 8000 events per second;
    // at 32768 Hz the nearest whole count is 4, which gives 8192.
    uint32_t load;
  } cases[] = {
      {24000000, false, 24000000, 0xFFFFF448},  // -3000
      {32768, false, 24000000, 0xFFFFF448},     // slow clock: switched to the system clock
      {32768, true, 32768, 0xFFFFFFFC},         // switch refused: -4, 8192 events/s
  };
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fclk << (c.source_fails ? " refused" : ""));
    hostk_reset();
    hostk_set_board("kest,am335x-sarno");
    board_ = std::make_unique<kbdemu::MatrixBoard>(false);
    hostk_dmtimer_set_rates(c.fclk, 24000000);
    // A refused switch is not fatal: the driver logs it, still loads, and runs on the slow clock.
    if (c.source_fails) hostk_fail_dmtimer_set_source(0, 1);
    Load();
    EXPECT_EQ(Logged("Timer set source failure with code -22"), c.source_fails);
    hostk_dmtimer_state st;
    hostk_dmtimer_get(4, &st);
    EXPECT_EQ(st.rate_hz, c.rate);
    EXPECT_EQ(st.load, c.load);
    EXPECT_TRUE(st.autoreload);
    EXPECT_FALSE(st.prescaler_on);
    EXPECT_EQ(st.irqenable, 2u) << "overflow only";
    uint64_t before = st.dma_events;
    Advance(1000);
    hostk_dmtimer_get(4, &st);
    uint64_t per_s = st.dma_events - before;
    // Allows one event of difference, because the second measured need not begin on an overflow.
    EXPECT_NEAR(double(per_s), c.rate / double(0x100000000ull - c.load), 1.0);
    Unload();
    board_.reset();
  }
}

TEST_F(KbdMatrix, McSpiIsSetUpAndLeftDark) {
  LoadMatrix(false);
  hostk_mcspi_state s;
  hostk_mcspi_get(&s);
  EXPECT_TRUE(s.clock_on);
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.sysconfig, 0x15u);
  EXPECT_EQ(s.wakeupenable, 1u);
  EXPECT_EQ(s.modulctrl, 0x100u);
  EXPECT_EQ(s.syst, 0u);
  EXPECT_EQ(s.ch0conf, 0x0E0923C7u);
  EXPECT_EQ(s.ch0ctrl, 1u);
  LED_Setmode(37, 4, 1);
  Advance(500);
  hostk_mcspi_get(&s);
  EXPECT_EQ(s.bytes_dropped, 0u);
  // 500 ms at 8000 events per second make 4000 words of six bytes. The count runs from loading, so
  // time added before this check changes it.
  EXPECT_EQ(s.bytes_shifted, 6u * 4000) << "one word per timer event";
  Unload();
  // Read after Unload with the board still in place, so the zeros must have been shifted out on
  // the driver's way down.
  for (uint8_t b : board_->word()) EXPECT_EQ(b, 0) << "shift registers end dark";
}

// ---- work per simulated second -------------------------------------------

TEST_F(KbdMatrix, ProcessorWorkPerSecondIsTheInterruptAndTheScan) {
  LoadMatrix(false);
  Advance(1000);
  // All phases must give the same counts: the work depends on the timer alone, not on keys or LED
  // requests.
  struct Phase {
    const char *name;
    std::function<void()> during;
  } phases[] = {
      {"at rest", [] {}},
      {"one key held", [&] { board_->Press(2, 2); }},
      {"LED changes", [&] { for (int i = 0; i < 10; i++) LED_Setmode(1 + i, 1 + i % 5, i % 4); }},
  };
  for (auto &ph : phases) {
    SCOPED_TRACE(ph.name);
    hostk_edma_stats e0, e1;
    uint64_t runs0, ns0, runs1, ns1;
    hostk_edma_get_stats(&e0);
    hostk_workqueue_stats("kest_key_scan", &runs0, &ns0);
    // Runs between the two snapshots, so any extra work it caused would show in the differences.
    ph.during();
    Advance(1000);
    hostk_edma_get_stats(&e1);
    hostk_workqueue_stats("kest_key_scan", &runs1, &ns1);
    EXPECT_EQ(e1.events - e0.events, 8000u) << "timer events";
    EXPECT_EQ(e1.transfers - e0.transfers, 8000u * 4) << "two ack words, a sample and a word";
    // 8000 / 500 = 16, one interrupt every 62.5 ms.
    EXPECT_EQ(e1.irqs - e0.irqs, 16u) << "one interrupt per 500 samples";
    EXPECT_EQ(runs1 - runs0, 16u) << "one scan per interrupt";
    EXPECT_EQ(e1.missed, 0u);
    EXPECT_EQ(e1.null_triggers, 0u);
    board_->ReleaseAll();
  }
}

}  // namespace
}  // namespace kbdtest
