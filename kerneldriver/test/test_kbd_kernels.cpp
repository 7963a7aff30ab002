// What the driver must not assume about the kernel it runs on: the boards'
// kernel is HZ 100 on one CPU, a distribution kernel is HZ 250 on many.
#include "kbd_fixture.h"

namespace kbdtest {
namespace {

using kbdemu::Bytes;
using KbdrvKernel = KbdTest;

double Sec(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// Time of the first frame starting with prefix sent at or after from_ns.
double FirstAfter(const kbdemu::Line &line, const Bytes &prefix, uint64_t from_ns) {
  for (auto &f : line.frames())
    if (f.time_ns >= from_ns && f.bytes.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), f.bytes.begin()))
      return Sec(f.time_ns);
  return -1;
}

class KbdrvAnyHz : public KbdTest, public ::testing::WithParamInterface<unsigned> {};

// The line's timers keep their times in seconds whatever the tick rate: a
// tick count fixed for HZ 100 runs 2.5 times too fast on HZ 250.
TEST_P(KbdrvAnyHz, TimersKeepTheirTimes) {
  hostk_set_hz(GetParam());
  const double tick = 1.0 / GetParam();
  Load();
  auto &line = AttachMain();
  // Modules that never acknowledge the reset: the setup timer runs out
  // after 5 s and re-arms the reset for 25 s later.
  line.ack_on_boot = false;
  line.CancelPending();
  Advance(40000);
  auto resets = line.FramesOfType(0x01, 0x09);
  ASSERT_GE(resets.size(), 2u);
  EXPECT_NEAR(Sec(resets[1].time_ns - resets[0].time_ns), 30.0, 2 * tick);

  // An acknowledge while the setup timer waits: setup 2 s after it.
  line.ack_on_boot = true;
  line.heartbeat_ns = 1'000'000'000;
  uint64_t reboot = hostk_now_ns();
  line.Reboot();
  Advance(10000);
  double setup = FirstAfter(line, {0x01, 0x04, 0x01, 0x01}, reboot);
  ASSERT_GT(setup, 0);
  EXPECT_NEAR(setup - Sec(reboot), Sec(line.boot_delay_ns) + 2.0, 2 * tick);
  ASSERT_EQ(ReadInfo("mb").modules[0].status, 9u);

  // A registered module that falls silent (its last report at most 1 s
  // ago) is declared lost 30 s after that report.
  line.answer = false;
  uint64_t quiet = hostk_now_ns();
  Advance(35000);
  double lost = FirstAfter(line, {0x01, 0x04, 0x09}, quiet) - Sec(quiet);
  EXPECT_GE(lost, 29.0 - 2 * tick);
  EXPECT_LE(lost, 30.0 + 2 * tick);
}

TEST_P(KbdrvAnyHz, LedSyncEveryMinuteAndFirmwareChunksPaced) {
  hostk_set_hz(GetParam());
  const double tick = 1.0 / GetParam();
  auto img = MakeImage(3 * 128 + 20, {9, 9, 'z', 1});
  WriteFirmware(img);
  Load();
  auto &line = AttachExt(1);
  line.ExpectImage(img);
  line.heartbeat_ns = 10'000'000'000;
  Advance(20000);
  // The module had other firmware: four chunks, each its transmit time
  // (131 bytes at 176 us: 23 ms) plus 80 ms apart, in whole ticks.
  auto chunks = line.FramesOfType(0x83);
  ASSERT_EQ(chunks.size(), 4u);
  for (size_t i = 1; i < chunks.size(); i++)
    EXPECT_NEAR(Sec(chunks[i].time_ns - chunks[i - 1].time_ns), 0.103, tick + 0.001) << i;
  ASSERT_EQ(ReadInfo("ttymxc2").modules[0].status, 9u);

  Advance(130000);
  auto syncs = line.FramesOfType(0x01, 0x02);
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_NEAR(Sec(syncs.back().time_ns - syncs[syncs.size() - 2].time_ns), 60.0, 2 * tick);
}

INSTANTIATE_TEST_SUITE_P(Hz, KbdrvAnyHz, ::testing::Values(100u, 250u, 1000u),
                         [](const ::testing::TestParamInfo<unsigned> &i) {
                           return "Hz" + std::to_string(i.param);
                         });

// On SMP, work items of the system queue pending together may run in any
// order. Press and release of a key arriving back to back must still be
// reported in order, and the key must end up released.
TEST_F(KbdrvKernel, KeyEventsStayInOrderOnSmp) {
  hostk_set_cpus(4);
  Load();
  auto &line = AttachMain();
  StartUp();
  ASSERT_EQ(ReadInfo("mb").modules[0].status, 9u);
  hostk_input_clear_events();
  Bytes burst;
  for (uint8_t k : {0x81, 0x82, 0x83}) {
    Bytes press = {0x03, 0x06, 0x01, 0x01, 0x81, k};
    Bytes release = {0x03, 0x06, 0x01, 0x01, 0x01, k};
    burst.insert(burst.end(), press.begin(), press.end());
    burst.insert(burst.end(), release.begin(), release.end());
  }
  line.SendNow(burst);
  Advance(10);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kKey, 0x200, 1}, {kKey, 0x200, 0}, {kKey, 0x201, 1},
                                       {kKey, 0x201, 0}, {kKey, 0x202, 1}, {kKey, 0x202, 0}}));
}

}  // namespace
}  // namespace kbdtest
