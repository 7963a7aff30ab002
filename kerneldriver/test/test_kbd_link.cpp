// Serial framing, message checks, the handshake rules and line recovery.
#include "kbd_fixture.h"

extern "C" uint32_t orvikkbd_us_elapsed(uint32_t earlier, uint32_t later);

namespace kbdtest {
namespace {

using kbdemu::Bytes;
using KbdrvLink = KbdTest;

const Bytes kKeyPress = {0x03, 0x06, 0x01, 0x01, 0x81, 0x81};  // main key 1
const Bytes kReset = {0x01, 0x04, 0x09, 0xff};

class KbdrvLinkUp : public KbdTest {
 protected:
  void SetUp() override {
    KbdTest::SetUp();
    Load();
    line_ = &AttachMain();
    StartUp();
    ASSERT_EQ(ReadInfo("mb").modules[0].status, 9u);
    hostk_input_clear_events();
    line_->ClearFrames();
  }
  size_t KeyEvents() {
    size_t n = 0;
    for (auto &e : Events())
      if (e.type == kKey) n++;
    return n;
  }
  // Delivers bytes at once, then lets the parse work run.
  void Rx(const Bytes &b) { line_->SendNow(b); }
  kbdemu::Line *line_ = nullptr;
};

TEST(KbdrvElapsed, WrapsEvery2000Seconds) {
  struct Case {
    uint32_t earlier, later, want;
  } cases[] = {
      {0, 0, 0},
      {1000, 31000, 30000},
      {1999999000u, 500, 1500},           // across the wrap
      {1999999999u, 0, 1},
      {500, 1999999000u, 1999998500u},    // "later" far ahead
  };
  for (auto &c : cases) EXPECT_EQ(orvikkbd_us_elapsed(c.earlier, c.later), c.want) << c.earlier << "->" << c.later;
}

TEST_F(KbdrvLinkUp, FrameSplitWithinTheGapStillCompletes) {
  Rx({0x03, 0x06, 0x01});
  Advance(29);
  Rx({0x01, 0x81, 0x81});
  EXPECT_EQ(KeyEvents(), 1u);
  EXPECT_TRUE(Logged(": msg rec. from ttymx: 03,06,01,01,81,81"));
}

TEST_F(KbdrvLinkUp, PauseOver30msRestartsTheFrame) {
  Rx({0x03, 0x06, 0x01});
  Advance(31);
  Rx({0x01, 0x81, 0x81});  // tail alone is garbage: "01 81" has bit 7 in its length
  Advance(31);
  Rx(kKeyPress);
  EXPECT_EQ(KeyEvents(), 1u);
}

TEST_F(KbdrvLinkUp, LengthWithBit7NeverCompletesUntilTheGap) {
  Rx({0x03, 0x86, 0x01, 0x01});
  Rx(kKeyPress);  // swallowed by the frame that cannot end
  EXPECT_EQ(KeyEvents(), 0u);
  Advance(31);
  Rx(kKeyPress);
  EXPECT_EQ(KeyEvents(), 1u);
}

TEST_F(KbdrvLinkUp, FFCompletesOnlyAsFirstByte) {
  // FF inside a frame is data: the brightness value 0x01FF comes through.
  Rx({0x04, 0x06, 0x02, 0x01, 0xff, 0x01});
  EXPECT_EQ(Events(), (std::vector<Ev>{{kMsc, 4 /*MSC_SCAN*/, 0x1ff}}));
  // As first byte it is a message of its own; without an image it changes nothing.
  Rx({0xff});
  Rx(kKeyPress);
  EXPECT_EQ(KeyEvents(), 1u);
  EXPECT_EQ(line_->frames().size(), 0u);
}

TEST_F(KbdrvLinkUp, OverlongFrameLosesItsExcessAndTheLineRecovers) {
  Bytes big(200, 0x55);
  big[0] = 0x03;
  big[1] = 0x7f;  // 127: completes at 127 bytes, the rest starts new garbage
  Rx(big);
  Advance(31);
  Rx(kKeyPress);
  EXPECT_EQ(KeyEvents(), 1u);
  Bytes unbounded(300, 0x44);
  unbounded[1] = 0x00;  // length never known
  Rx(unbounded);
  Advance(31);
  Rx({0x03, 0x06, 0x01, 0x01, 0x01, 0x81});  // the release
  EXPECT_EQ(KeyEvents(), 2u);
}

TEST_F(KbdrvLinkUp, FrameGapAcrossTheMicrosecondWrap) {
  // 10 ms before the counter wraps at 2000 s of wall-clock seconds.
  hostk_set_wallclock(2000LL * 883000 + 1999, 990000);
  Rx({0x03, 0x06, 0x01});
  Advance(20);  // 10 ms before and 10 ms after the wrap
  Rx({0x01, 0x81, 0x81});
  EXPECT_EQ(KeyEvents(), 1u);
}

TEST_F(KbdrvLinkUp, BadAddressIsLoggedAndDropped) {
  Rx({0x03, 0x06, 0x01, 0x02, 0x81, 0x81});  // address 2 on the main line
  EXPECT_EQ(KeyEvents(), 0u);
  EXPECT_TRUE(Logged("orvikkbd_parse_rxmsg: Received message with bad module address from ttymx: "
                     "0x03,0x06,0x01,0x02 ..."));
  // A type-1 message with a bad address is dropped silently when its length is right...
  hostk_log_clear();
  Rx({0x01, 0x05, 0x0c, 0x07, 0x00});
  EXPECT_FALSE(Logged("bad module address"));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(line_->CountFrames(kReset), 0u);
  // ...and still resets the line when its length is wrong.
  Rx({0x01, 0x06, 0x0c, 0x07, 0x00, 0x00});
  EXPECT_EQ(line_->CountFrames(kReset), 1u);
}

TEST_F(KbdrvLinkUp, WrongLengthManagementMessagesResetTheLine) {
  const Bytes cases[] = {
      {0x01, 0x05, 0x02, 0x01, 0x00},        // announce
      {0x01, 0x07, 0x03, 0x01, 1, 2, 3},     // firmware version
      {0x01, 0x05, 0x04, 0x01, 1},           // hardware
      {0x01, 0x06, 0x17, 0x01, 1, 2},        // proximity
      {0x01, 0x09, 0x08, 0x01, 1, 2, 3, 4, 5},
      {0x01, 0x1d, 0x0a, 0x01},              // serial, one byte short (padded below)
      {0x01, 0x04, 0x0c, 0x01},              // power
      {0x01, 0x04, 0x81, 0x00},              // sync acknowledge
  };
  for (const auto &c0 : cases) {
    Bytes c = c0;
    c.resize(c[1], 0x20);
    line_->ClearFrames();
    hostk_input_clear_events();
    Rx(c);
    EXPECT_EQ(line_->CountFrames(kReset), 1u) << kbdemu::Hex(c);
    // Registered modules are announced gone.
    EXPECT_EQ(Events(), (std::vector<Ev>{{kPwr, 2, 0}})) << kbdemu::Hex(c);
    StartUp();
    ASSERT_EQ(ReadInfo("mb").modules[0].status, 9u) << kbdemu::Hex(c);
  }
  // Unknown subtypes are ignored whatever their length.
  line_->ClearFrames();
  Rx({0x01, 0x09, 0x33, 0x01, 0, 0, 0, 0, 0});
  EXPECT_EQ(line_->CountFrames(kReset), 0u);
}

TEST_F(KbdrvLinkUp, SyncAcknowledgeInNormalOperationResetsTheLine) {
  Rx({0x01, 0x03, 0x81});
  EXPECT_EQ(line_->CountFrames(kReset), 1u);
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 1u);
  StartUp();
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

TEST_F(KbdrvLinkUp, SecondAnnounceIsIgnored) {
  Rx({0x01, 0x04, 0x02, 0x01});
  EXPECT_EQ(ReadInfo("mb").count, 1u);
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
  EXPECT_EQ(line_->frames().size(), 0u);
}

TEST_F(KbdrvLinkUp, SilentModuleIsDeclaredLostAfter30s) {
  line_->answer = false;
  Advance(29000);
  EXPECT_EQ(line_->CountFrames(kReset), 0u);
  Advance(1100);
  EXPECT_EQ(line_->CountFrames(kReset), 1u);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kPwr, 2, 0}}));
}

TEST_F(KbdrvLinkUp, EveryMessageKeepsTheModuleAlive) {
  for (int i = 0; i < 4; i++) {
    Advance(20000);
    line_->Brightness(1, 5);
  }
  Advance(20000);
  EXPECT_EQ(line_->CountFrames(kReset), 0u);
}

// A handshake answer lost on the line is never asked for again. The module
// keeps talking (keys, sensor data), and that must not hold the line
// half-registered for good: its supervision runs out and restarts it.
TEST_F(KbdrvLinkUp, LostHandshakeAnswerRestartsTheLineWhileTheModuleTalks) {
  const Bytes kAskHardware = {0x01, 0x04, 0x04, 0x01};
  // The module tells its firmware version again, as after a glitch of its own;
  // its answer to the driver's next request is lost.
  line_->answer = false;
  Rx({0x01, 0x08, 0x03, 0x01, 1, 2, 'a', 7});
  EXPECT_EQ(line_->CountFrames(kAskHardware), 1u);
  line_->answer = true;
  ASSERT_EQ(ReadInfo("mb").modules[0].status, 5u);

  for (int i = 0; i < 3; i++) {
    Advance(9500);
    line_->Brightness(1, 5);
    line_->Key(1, i % 2 == 0, 0x81);
  }
  Advance(1000);  // 29.5 s since the last answer of the handshake
  EXPECT_EQ(line_->CountFrames(kReset), 0u);
  EXPECT_EQ(KeyEvents(), 3u);  // keys still work meanwhile
  Advance(1000);
  EXPECT_EQ(line_->CountFrames(kReset), 1u);
  StartUp();
  auto info = ReadInfo("mb");
  EXPECT_EQ(info.count, 1u);
  EXPECT_EQ(info.modules[0].status, 9u);
  // Registered again, its messages keep it alive as before.
  line_->ClearFrames();
  for (int i = 0; i < 4; i++) {
    Advance(20000);
    line_->Brightness(1, 5);
  }
  EXPECT_EQ(line_->CountFrames(kReset), 0u);
}

TEST_F(KbdrvLink, MissedSyncAcknowledgeRetriesTheReset) {
  Load();
  auto &line = AttachMain();
  line.ack_on_boot = false;
  line.CancelPending();  // the acknowledge of the first boot
  Advance(5100);  // setup due at status 1: nothing sent, retry armed
  EXPECT_EQ(line.CountFrames(kReset), 1u);
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0x01}), 0u);
  Advance(25000);
  EXPECT_EQ(line.CountFrames(kReset), 2u);
  line.ack_on_boot = true;
  line.Reboot();
  StartUp();
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

TEST_F(KbdrvLink, LostAnnounceAfterSetupRestartsTheLine) {
  Load();
  auto &line = AttachMain();
  Advance(2000);  // sync acknowledged, setup due at 2.05 s
  line.answer = false;  // the announce is lost
  Advance(1000);
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0x01, 0x01}), 1u);
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 3u);
  line.answer = true;
  Advance(25000);
  EXPECT_EQ(line.CountFrames(kReset), 2u);
  StartUp();
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
  // Once announced, the watchdog is gone: no reset while the module talks.
  line.ClearFrames();
  for (int i = 0; i < 5; i++) {
    line.Brightness(1, 1);
    Advance(10000);
  }
  EXPECT_EQ(line.CountFrames(kReset), 0u);
}

TEST_F(KbdrvLinkUp, SendLogCarriesTheTransmitEstimate) {
  // Stamps print seconds modulo 2000 as thousands, seconds, ms and µs.
  hostk_set_wallclock(2000LL * 880000 + 1999, 123456);
  Rx({0x01, 0x03, 0x81});  // makes the driver send a reset
  EXPECT_TRUE(Logged("1,999,123,456us: msg rec. from ttymx: 01,03,81"));
  long i = hostk_log_find("1,999,123,456us: msg sent to ttymxc1: 01,04,09,FF, tx_timreq = 704", 0);
  EXPECT_GE(i, 0);
  // Back to back the estimate accumulates: reset, then the handshake reply.
  hostk_log_clear();
  StartUp();
  EXPECT_TRUE(Logged("msg sent to ttymxc1: 01,04,01,01, tx_timreq = 704"));
}

TEST_F(KbdrvLinkUp, AllocationFailureDropsOneFrameOnly) {
  hostk_fail_kmalloc(0, 1);
  Rx(kKeyPress);
  EXPECT_TRUE(Logged("could not allocate worker, dropping message"));
  EXPECT_EQ(KeyEvents(), 0u);
  Rx({0x03, 0x06, 0x01, 0x01, 0x01, 0x81});
  Rx(kKeyPress);
  EXPECT_EQ(KeyEvents(), 1u);
}

TEST_F(KbdrvLinkUp, NothingIsFormattedWhenTheLevelIsOff) {
  hostk_log_set_level(kCatKeyboard, 0);
  hostk_log_clear();
  Rx(kKeyPress);
  line_->Reboot();
  StartUp();
  EXPECT_EQ(hostk_log_count(), 0u);  // the host logger flags any unguarded call
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

}  // namespace
}  // namespace kbdtest
