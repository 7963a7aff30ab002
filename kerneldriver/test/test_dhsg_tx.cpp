// Transmitter: commands measured on the wire by the base emulator, the
// timing checks against injected timer latency with their trace events,
// the pause and the retry, the queue, a board without DHSG lines, and what
// a persistently late timer costs.
#include <cstdio>

#include "dhsg_fixture.h"
#include "kesttvr_dhsg_linecode.h"

namespace dhsgtest {
namespace {

using DhsgTx = DhsgTest;

// Start of the frame after one ending with cmd: the end-of-frame run comes
// 20 ms after cell 7's start, or 20.625 ms after its pulse's end.
uint64_t FramePeriodUs(int cmd) { return (cmd & 1) ? 30000 : 28750; }

// Delays one hrtimer run: the n-th time an hrtimer was queued since reset.
struct LateRun {
  unsigned long n;
  uint64_t late_ns;
  unsigned long runs = 0;  // hrtimer queueings seen
};
uint64_t LateHook(void *ctx, hostk_latency_kind kind, unsigned long n, unsigned, uint64_t) {
  auto *lr = static_cast<LateRun *>(ctx);
  if (kind != HOSTK_LATENCY_HRTIMER) return 0;
  lr->runs++;
  return n == lr->n ? lr->late_ns : 0;
}

// Every 7-bit command, exactly on the cell grid: 625 us pulses at cell
// start, bit 7 first, one after the other from the queue without a new
// lead-in and with at least 20 ms of idle line between them.
TEST_F(DhsgTx, EveryCommandOnTheWire) {
  Load();
  Advance(1100 * kMs);  // first presence evaluation (unplugged: nothing sent)
  for (int first = 0; first < 0x80; first += 12) {
    base().ClearPulses();
    uint64_t t0 = hostk_now_ns();
    int last = std::min(first + 12, 0x80);
    for (int c = first; c < last; c++) ASSERT_EQ(SendTest(static_cast<uint8_t>(c)), 0) << c;
    Advance(500 * kMs);
    auto frames = base().Frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(last - first)) << first;
    for (size_t i = 0; i < frames.size(); i++) {
      int c = first + static_cast<int>(i);
      EXPECT_TRUE(frames[i].Clean(0)) << c << ": start error " << frames[i].max_start_err_us
                                      << " us, width error " << frames[i].max_width_err_us << " us";
      EXPECT_EQ(frames[i].Command(), c);
      if (i == 0) {
        EXPECT_EQ(frames[i].start_ns, t0 + 625 * kUs) << "lead-in";
      } else {
        EXPECT_EQ(frames[i].start_ns, frames[i - 1].start_ns + FramePeriodUs(c - 1) * kUs) << c;
        EXPECT_GE(frames[i].idle_before_us, 20000u) << c;
      }
    }
  }
  EXPECT_EQ(hostk_trace_count(), 0u);
  EXPECT_EQ(dhsg_probe_tx_cmd(), 0);
  EXPECT_EQ(dhsg_probe_tx_phase(), 0);
}

// A command of 0 is still a frame: the start pulse alone, then the gap.
TEST_F(DhsgTx, CommandZeroIsTheStartPulseAlone) {
  Load();
  ASSERT_EQ(SendTest(0x00), 0);
  ASSERT_EQ(SendTest(0x00), 0);
  Advance(100 * kMs);
  auto frames = base().Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].npulses, 1u);
  EXPECT_EQ(frames[0].code, 0x80);
  EXPECT_EQ(frames[1].start_ns - frames[0].start_ns, 28750 * kUs);
}

// One late timer run, just within and just beyond each tolerance. Beyond,
// the frame is cancelled with its trace event, the line rests low for
// 30 ms, and the whole command goes out again, cleanly.
TEST_F(DhsgTx, LateRunBeyondToleranceCancelsAndRetries) {
  // 0x7f: every cell carries a pulse, so run k is phase k (odd: ends a
  // pulse, checked to +-62 us; even: starts one, checked to 18.75 us per
  // phase). Run 0 drives the start pulse and has no check.
  struct Case {
    unsigned long run;
    int late_us;
    const char *event;  // nullptr: no error
    int delta_t, allowed;
  } cases[] = {
      {1, 62, nullptr, 0, 0},
      {1, 63, "kest_dhsg_bitlength_error", 63, 62},
      {1, 700, "kest_dhsg_bitlength_error", 700, 62},
      {2, 38, nullptr, 0, 0},
      {2, 39, "kest_dhsg_tx_sequence_error", 38, 37},
      // On time by the schedule's budget, but the pulse it started comes
      // out 64 us short, which the next run catches.
      {4, 64, "kest_dhsg_bitlength_error", -64, 62},
      {4, 77, "kest_dhsg_tx_sequence_error", 76, 75},
      // Phase 14's budget is 262 us: 263 late reads 262 and passes, then
      // the pulse is 263 us short; 264 late breaks the budget itself.
      {14, 263, "kest_dhsg_bitlength_error", -263, 62},
      {14, 264, "kest_dhsg_tx_sequence_error", 263, 262},
      {15, 63, "kest_dhsg_bitlength_error", 63, 62},
      {0, 5000, nullptr, 0, 0},
      {16, 5000, nullptr, 0, 0},  // the gap's end has no check
  };
  for (auto &c : cases) {
    SCOPED_TRACE("run " + std::to_string(c.run) + " late " + std::to_string(c.late_us) + " us");
    UseBoard(kPelka);
    LateRun lr{c.run, static_cast<uint64_t>(c.late_us) * kUs};
    hostk_set_latency_hook(&LateHook, &lr);
    Load();
    uint64_t t0 = hostk_now_ns();
    ASSERT_EQ(SendTest(0x7f), 0);
    Advance(200 * kMs);
    auto frames = base().Frames();
    auto traces = Traces();
    if (!c.event) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames[0].Clean(c.late_us));
      EXPECT_EQ(frames[0].Command(), 0x7f);
      EXPECT_TRUE(traces.empty());
    } else {
      ASSERT_EQ(traces.size(), 1u);
      EXPECT_EQ(traces[0], std::string("kest:") + c.event + ": delta_t=" + std::to_string(c.delta_t) +
                               " delta_t_allowed=" + std::to_string(c.allowed));
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_FALSE(frames[0].Clean(0) && frames[0].code == 0xff) << "the cancelled frame is incomplete";
      EXPECT_TRUE(frames[1].Clean(0));
      EXPECT_EQ(frames[1].Command(), 0x7f);
      // The pause is forwarded from the failing run's due time; a short
      // pulse is caught by the run after the late one.
      unsigned long failing = c.delta_t < 0 ? c.run + 1 : c.run;
      EXPECT_EQ(frames[1].start_ns, t0 + 625 * kUs + failing * 625 * kUs + 30000 * kUs);
      EXPECT_TRUE(Logged("canceled, Tx retry triggered"));
    }
    EXPECT_EQ(ErrorLines(), 0u) << "timing errors are debug matters";
    Unload();
    hostk_set_latency_hook(nullptr, nullptr);
  }
}

// The error line's figures: e split into ms and us, the tolerance, the
// command without its start bit.
TEST_F(DhsgTx, TimingErrorLogLine) {
  LateRun lr{1, 1700 * kUs};
  hostk_set_latency_hook(&LateHook, &lr);
  Load();
  ASSERT_EQ(SendTest(0x15), 0);
  Advance(100 * kMs);
  EXPECT_TRUE(Logged("txtimer_expired(): delta_t = 001,700 us (bitlength), delta_t_allowed = +/- 62 us, "
                     "Tx of command 0x15 canceled, Tx retry triggered."));
}

// Random timer jitter: frames that come out of tolerance are resent until
// they go out cleanly, each cancellation leaves one trace event, and the
// base receives every command once, cleanly and in order.
TEST_F(DhsgTx, JitteredTimerStillDeliversEveryCommandInOrder) {
  hostk_set_latency(HOSTK_LATENCY_HRTIMER, 0, 70 * kUs, 12345);
  Load();
  std::vector<int> sent = {0x11, 0x22, 0x44, 0x7f, 0x00, 0x55, 0x2a, 0x01, 0x40, 0x3c, 0x66, 0x19};
  for (int c : sent) ASSERT_EQ(SendTest(static_cast<uint8_t>(c)), 0);
  Advance(5000 * kMs);
  std::vector<int> clean;
  size_t cancelled = 0;
  for (auto &f : base().Frames()) {
    if (f.npulses == static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(f.code | 0x80))) &&
        f.Clean(70) && f.max_width_err_us <= 62)
      clean.push_back(f.Command());
    else
      cancelled++;
  }
  EXPECT_EQ(clean, sent);
  EXPECT_GT(cancelled, 0u) << "the jitter should have cost some frames";
  EXPECT_EQ(hostk_trace_count(), cancelled);
  EXPECT_EQ(dhsg_probe_tx_cmd(), 0);
}

// Twelve commands while a frame is on the line: eleven wait, the twelfth
// is refused, and the waiting ones follow in order.
TEST_F(DhsgTx, QueueHoldsElevenCommands) {
  Load();
  ASSERT_EQ(SendTest(0x70), 0);
  for (int i = 1; i <= 11; i++) ASSERT_EQ(SendTest(static_cast<uint8_t>(i)), 0) << i;
  EXPECT_EQ(dhsg_probe_txq_len(), 11);
  hostk_log_clear();
  EXPECT_EQ(SendTest(0x0c), -16 /* -EBUSY */);
  EXPECT_TRUE(Logged("kesttvr_dhsg_tx_cmd(): Transmit queue overrun, new command ignored"));
  EXPECT_EQ(UserEvent(kEvSnd, kSndBell, 1), -16);
  Advance(1000 * kMs);
  std::vector<int> got;
  for (auto &f : base().Frames()) got.push_back(f.Command());
  EXPECT_EQ(got, (std::vector<int>{0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(SendTest(0x0c), 0) << "room again";
}

// On the board with only a presence line there is no transmitter: every
// submission is refused with -ENXIO and nothing is driven.
TEST_F(DhsgTx, BoardWithoutDhsg) {
  UseBoard(kTamir);
  LoadAttached();
  EXPECT_EQ(SendTest(0x22), -6 /* -ENXIO */);
  EXPECT_TRUE(Logged("kesttvr_dhsg_tx_cmd(): DHSG not supported"));
  EXPECT_TRUE(Logged("kestdhsg_ioctl(): TX of test-cmd filed failed!"));
  EXPECT_EQ(UserEvent(kEvSnd, kSndBell, 1), -6);
  EXPECT_EQ(UserEvent(kEvSnd, kSndTone, 0), -6);
  Advance(100 * kMs);
  EXPECT_EQ(hostk_gpio_label(36), nullptr);
  EXPECT_EQ(hostk_gpio_label(13), nullptr);
  EXPECT_EQ(dhsg_probe_tx_cmd(), 0);
}

// A frame across the clock's wrap is timed like any other.
TEST_F(DhsgTx, FrameAcrossTheClockWrap) {
  Load();
  for (int64_t before_us : {100, 700, 5000, 9400, 25000}) {
    base().ClearPulses();
    hostk_set_wallclock(1766000640 - 1, static_cast<long>(1000000 - before_us));
    ASSERT_EQ(SendTest(0x5b), 0);
    Advance(60 * kMs);
    auto frames = base().Frames();
    ASSERT_EQ(frames.size(), 1u) << before_us;
    EXPECT_TRUE(frames[0].Clean(0)) << before_us;
    EXPECT_EQ(frames[0].Command(), 0x5b);
  }
  EXPECT_EQ(hostk_trace_count(), 0u);
}

// Lateness that never ends (a stuck, chattering line keeping the CPU in
// its interrupt, say): here every run that ends a pulse is 100 us late, so
// every frame fails at its first check. What that costs per second, and
// that the commands go out once the lateness ends. (A uniform delay of
// every run costs nothing: the schedule is measured from the first run.)
struct OddRunsLate {
  bool on = true;
  unsigned long runs = 0;
};
uint64_t OddRunsLateHook(void *ctx, hostk_latency_kind kind, unsigned long n, unsigned, uint64_t) {
  auto *o = static_cast<OddRunsLate *>(ctx);
  if (kind != HOSTK_LATENCY_HRTIMER) return 0;
  o->runs++;
  return o->on && (n & 1) ? 100 * kUs : 0;
}

TEST_F(DhsgTx, PersistentLatenessCostAndRecovery) {
  OddRunsLate counter;
  hostk_set_latency_hook(&OddRunsLateHook, &counter);
  Load();
  Advance(1100 * kMs);
  ASSERT_EQ(SendTest(0x22), 0);
  ASSERT_EQ(SendTest(0x44), 0);
  size_t live = hostk_kmalloc_live();
  size_t runs0 = counter.runs, logs0 = hostk_log_count();
  Advance(10000 * kMs);
  size_t runs = counter.runs - runs0, logs = hostk_log_count() - logs0, traces = hostk_trace_count();
  std::printf("persistent 100 us lateness, 10 s: %zu timer runs, %zu trace events, %zu log lines (%zu at error level)\n",
              runs, traces, logs, ErrorLines());
  // One attempt per 30.625 ms: the start, the failing check 625 us later,
  // then the 30 ms pause; two runs and two debug lines each.
  EXPECT_NEAR(static_cast<double>(traces), 10000.0 / 30.625, 2.0);
  EXPECT_NEAR(static_cast<double>(runs), 2.0 * static_cast<double>(traces), 3.0);
  EXPECT_NEAR(static_cast<double>(logs), 2.0 * static_cast<double>(traces), 3.0);
  EXPECT_EQ(ErrorLines(), 0u);
  EXPECT_EQ(hostk_kmalloc_live(), live);
  EXPECT_EQ(dhsg_probe_txq_len(), 1) << "the next command waits";

  counter.on = false;
  base().ClearPulses();
  Advance(200 * kMs);
  std::vector<int> clean;
  for (auto &f : base().Frames())
    if (f.Clean(0)) clean.push_back(f.Command());
  EXPECT_EQ(clean, (std::vector<int>{0x22, 0x44}));
  EXPECT_EQ(dhsg_probe_tx_cmd(), 0);
}

}  // namespace
}  // namespace dhsgtest
