// Keys, sensors and power as input events; LED, power and sensor requests
// from user space; the LED shadow and its restore; the LED sync timer.
#include "kbd_fixture.h"

namespace kbdtest {
namespace {

using kbdemu::Bytes;

// Exercises the driver from both ends: the simulated modules send key, sensor and power messages
// that must come out as input events, and UserEvent() sends requests that must come out as frames
// on the right line. Most tests start from Up(), which registers the modules and then drops the
// events and frames of the handshake. The LED restore tests reboot a module after setting its LEDs
// and expect the driver to send the remembered values again. The sync tests attach their lines
// themselves because they check absolute times.
constexpr unsigned kMscSerial = 0x00, kMscPulseled = 0x01, kMscGesture = 0x02, kMscRaw = 0x03,
                   kMscScan = 0x04;

// ext_ stays null after Up(0), so only tests that ask for extension modules may use it. Both
// pointers refer to lines returned by the attach helpers.
class KbdrvKeys : public KbdTest {
 protected:
  void Up(int ext_modules) {
    Load();
    main_ = &AttachMain();
    if (ext_modules) ext_ = &AttachExt(ext_modules);
    StartUp();
    // Cleared only after the handshake, so that frames().at(0) and exact event lists in the tests
    // see just what the test itself caused.
    hostk_input_clear_events();
    main_->ClearFrames();
    if (ext_) ext_->ClearFrames();
  }
  // Packs a request as id, p and q: LedValue(0x200, 4, 1) is 0x02000401. Nothing is masked, so p
  // and q must each fit in a byte.
  static int LedValue(unsigned id, unsigned p, unsigned q) { return static_cast<int>((id << 16) | (p << 8) | q); }
  kbdemu::Line *main_ = nullptr;
  kbdemu::Line *ext_ = nullptr;
};

// Function keys get consecutive codes: 15 for the main keyboard from 0x200, then 30 for each
// extension module from 0x20f. Key numbers skip 0x90, but the codes do not: at address 2, 0x8f
// gives 0x21d and 0x91 gives 0x21e. Address 3 therefore starts at 0x20f + 30 = 0x22d.
TEST_F(KbdrvKeys, KeyNumbersMapThroughTheKeyTable) {
  Up(3);
  struct Case {
    bool ext;
    int addr;
    uint8_t k;
    unsigned code;
  } cases[] = {
      {false, 1, 0x10, 16},    {false, 1, 0x3b, 59},    {false, 1, 0x7f, 127},
      {false, 1, 0x81, 0x200}, {false, 1, 0x8f, 0x20e}, {true, 2, 0x81, 0x20f},
      {true, 2, 0x8f, 0x21d},  {true, 2, 0x91, 0x21e},  {true, 2, 0x9f, 0x22c},
      {true, 3, 0x81, 0x22d},  {true, 3, 0x9f, 0x24a},  {true, 4, 0x81, 0x24b},
      {true, 4, 0x9f, 0x268},
  };
  for (auto &c : cases) {
    hostk_input_clear_events();
    kbdemu::Line &l = c.ext ? *ext_ : *main_;
    l.Key(c.addr, true, c.k);
    l.Key(c.addr, false, c.k);
    Advance(5);
    EXPECT_EQ(Events(), (std::vector<Ev>{{kKey, c.code, 1}, {kKey, c.code, 0}}))
        << "address " << c.addr << " key 0x" << std::hex << int(c.k);
  }
  // The whole map as user space reads it, spot checks at the range edges.
  EXPECT_EQ(hostk_input_keymap(kInput, 240), 0x100);
  EXPECT_EQ(hostk_input_keymap(kInput, 144), 0);
  EXPECT_EQ(hostk_input_keymap(kInput, 160), 0);
  EXPECT_EQ(hostk_input_keymap(kInput, 241), 0);
  EXPECT_EQ(hostk_input_keymap(kInput, 25), 0);
  // Address 4 starts at code 0x24b, so 0x25a is its 16th key (0x91) and 0x268 its 30th and last
  // (0x9f).
  EXPECT_EQ(hostk_input_keymap(kInput, 225), 0x25a);
  EXPECT_EQ(hostk_input_keymap(kInput, 239), 0x268);
}

TEST_F(KbdrvKeys, KeyNumberZeroAndEmptyTableEntries) {
  Up(0);
  main_->Key(1, true, 0x00);  // number 0: no event at all
  Advance(5);
  EXPECT_EQ(hostk_input_event_count(), 0u);
  main_->Key(1, true, 0x19);  // entry 25 holds 0: reported as code 0, which the core drops
  main_->Key(1, true, 0x80);  // j = 0: entry 128, also 0
  Advance(5);
  EXPECT_TRUE(Events().empty());
  // Events(false) also returns the code 0 events that the plain Events() call leaves out, which
  // shows that the driver did report them.
  auto raw = Events(false);
  EXPECT_EQ(raw, (std::vector<Ev>{{kKey, 0, 1}, {kKey, 0, 1}}));
  // The log shows the mapped code, not the number the module sent, hence 0x00 for key 0x19.
  EXPECT_TRUE(Logged("input event created: Key 0x00 reported as pressed"));
}

TEST_F(KbdrvKeys, HookMotionBrightnessAndPower) {
  Up(0);
  main_->Hook(1, true);
  main_->Hook(1, false);
  // Left motion is reported in bit 16 and right motion in bit 0, so both together give 0x10001.
  main_->Motion(1, true, false);
  main_->Motion(1, false, true);
  main_->Motion(1, true, true);
  main_->Motion(1, false, false);
  main_->Brightness(1, 0x1234);
  // A reported 0 becomes event value 2 and any other number, such as 7, becomes 1. Value 0 stays
  // distinct: the driver sends it when registered modules are lost.
  main_->Power(1, 0);
  main_->Power(1, 7);
  Advance(20);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kKey, 31, 1},
                                       {kKey, 31, 0},
                                       {kMsc, kMscGesture, 0x10000},
                                       {kMsc, kMscGesture, 1},
                                       {kMsc, kMscGesture, 0x10001},
                                       {kMsc, kMscGesture, 0},
                                       {kMsc, kMscScan, 0x1234},
                                       {kPwr, 2, 2},
                                       {kPwr, 2, 1}}));
  EXPECT_TRUE(Logged("orvikkbd_sensor_message: Change of motion reported, left: move,   right: holdup"));
  EXPECT_TRUE(Logged("Change of motion reported, left: holdup, right: move"));
  EXPECT_TRUE(Logged("orvikkbd_sensor_message: Brightness reported: 4660"));
  EXPECT_TRUE(Logged("input event created: Key 0x1F reported as pressed"));
  EXPECT_TRUE(Logged("input event created: type = 0x00000004, code = 0x00000004, value = 0x00001234"));
  EXPECT_EQ(ReadInfo("mb").modules[0].pwr_state, 1u);
}

TEST_F(KbdrvKeys, WrongLengthInputMessagesAreDropped) {
  Up(0);
  // Each message has a length byte that matches its size, so framing succeeds and only the check
  // for its kind can reject it. The key, motion and brightness logs print six bytes: a five-byte
  // message shows 0x00 as the sixth, a seven-byte one loses its last. The hook log prints five.
  struct Case {
    Bytes msg;
    const char *log;
  } cases[] = {
      {{0x03, 0x07, 0x01, 0x01, 0x81, 0x81, 0x00}, "Received key message with wrong length from ttymx: 0x03,0x07,0x01,0x01,0x81,0x81"},
      {{0x03, 0x05, 0x01, 0x01, 0x81}, "Received key message with wrong length from ttymx: 0x03,0x05,0x01,0x01,0x81,0x00"},
      {{0x03, 0x06, 0x03, 0x01, 0x81, 0x00}, "Received hook message with wrong length from ttymx: 0x03,0x06,0x03,0x01,0x81"},
      {{0x04, 0x05, 0x01, 0x01, 0x01}, "Received motion message with wrong length from ttymx: 0x04,0x05,0x01,0x01,0x01,0x00"},
      {{0x04, 0x07, 0x02, 0x01, 0x01, 0x02, 0x03}, "Received brightness message with wrong length from ttymx: 0x04,0x07,0x02,0x01,0x01,0x02"},
  };
  for (auto &c : cases) {
    hostk_log_clear();
    main_->Send(c.msg);
    // Longer than the 30 ms frame gap, so leftovers of one case cannot join the message of the
    // next.
    Advance(40);
    EXPECT_TRUE(Logged(c.log)) << kbdemu::Hex(c.msg);
  }
  EXPECT_EQ(hostk_input_event_count(), 0u);
  // None of them disturbs the line.
  EXPECT_EQ(main_->CountFrames({0x01, 0x04, 0x09}), 0u);
}

TEST_F(KbdrvKeys, SensorMessagesCanBeDisabled) {
  Up(0);
  // The -1 does not mean refusal here: the setting takes effect, as the status text and the
  // missing sensor events show.
  EXPECT_EQ(UserEvent(kMsc, kMscSerial, 1), -1);
  EXPECT_NE(Proc().find("      Sensor Messages: Disabled\n"), std::string::npos);
  main_->Brightness(1, 9);
  main_->Motion(1, true, true);
  main_->Key(1, true, 0x81);  // keys still pass
  Advance(10);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kKey, 0x200, 1}}));
  EXPECT_TRUE(Logged("orvikkbd_sensor_message: Sensor Messages disabled"));
  EXPECT_EQ(UserEvent(kMsc, kMscSerial, 0), -1);
  main_->Brightness(1, 9);
  Advance(10);
  EXPECT_EQ(Events().back(), (Ev{kMsc, kMscScan, 9}));
}

// For extension ids, i = id - 0x20f gives address 2 + i / 30 and position j = i % 30. The LED
// number is j + 1 below 15 and j + 2 from there on, as number 16 is skipped: i = 15 gives address
// 2, LED 0x11. Id 0x021 goes to the main keyboard under its own number.
TEST_F(KbdrvKeys, LedRequestsReachTheRightModule) {
  Up(3);
  struct Case {
    unsigned id;
    bool to_ext;
    Bytes frame;
  } cases[] = {
      {0x200, false, {0x02, 0x07, 0x01, 0x01, 0x01, 0x04, 0x01}},
      {0x20e, false, {0x02, 0x07, 0x01, 0x01, 0x0f, 0x04, 0x01}},
      {0x021, false, {0x02, 0x07, 0x01, 0x01, 0x21, 0x04, 0x01}},
      {0x20f, true, {0x02, 0x07, 0x01, 0x02, 0x01, 0x04, 0x01}},
      {0x20f + 14, true, {0x02, 0x07, 0x01, 0x02, 0x0f, 0x04, 0x01}},
      {0x20f + 15, true, {0x02, 0x07, 0x01, 0x02, 0x11, 0x04, 0x01}},
      {0x20f + 29, true, {0x02, 0x07, 0x01, 0x02, 0x1f, 0x04, 0x01}},
      {0x20f + 30, true, {0x02, 0x07, 0x01, 0x03, 0x01, 0x04, 0x01}},
      {0x268, true, {0x02, 0x07, 0x01, 0x04, 0x1f, 0x04, 0x01}},
      {0x269, true, {0x02, 0x07, 0x01, 0x05, 0x01, 0x04, 0x01}},  // no such module
  };
  for (auto &c : cases) {
    main_->ClearFrames();
    ext_->ClearFrames();
    // Returns 0 even for 0x269, which maps to address 5: the driver sends the frame without
    // checking that such a module is registered.
    EXPECT_EQ(UserEvent(kMsc, kMscPulseled, LedValue(c.id, 4, 1)), 0) << std::hex << c.id;
    auto &want = c.to_ext ? *ext_ : *main_;
    auto &other = c.to_ext ? *main_ : *ext_;
    ASSERT_EQ(want.frames().size(), 1u) << std::hex << c.id;
    EXPECT_EQ(want.frames()[0].bytes, c.frame) << std::hex << c.id;
    EXPECT_TRUE(other.frames().empty()) << std::hex << c.id;
  }
  EXPECT_TRUE(Logged("orvikkbd_led_request: EV_LED with value = 0x02000401 received"));
  // Only the parameter bits travel: p is 3 bits, q 2 bits.
  main_->ClearFrames();
  UserEvent(kMsc, kMscPulseled, static_cast<int>(0x200u << 16 | 0xff00 | 0xff));
  EXPECT_EQ(main_->frames().at(0).bytes, (Bytes{0x02, 0x07, 0x01, 0x01, 0x01, 0x07, 0x03}));
}

TEST_F(KbdrvKeys, AllLedsGoToBothLines) {
  Up(2);
  // One frame per line is enough: the main keyboard is addressed as 1, the extension chain with
  // 0xff for all its modules.
  EXPECT_EQ(UserEvent(kMsc, kMscPulseled, LedValue(0xfe, 2, 3)), 0);
  EXPECT_EQ(main_->frames().at(0).bytes, (Bytes{0x02, 0x07, 0x01, 0x01, 0xfe, 0x02, 0x03}));
  EXPECT_EQ(ext_->frames().at(0).bytes, (Bytes{0x02, 0x07, 0x01, 0xff, 0xfe, 0x02, 0x03}));
  EXPECT_EQ(ext_->led(3, 15).p, 2);
}

TEST_F(KbdrvKeys, LedRequestsWithoutTheirLineAreRefused) {
  Load();
  auto &ext = AttachExt(1);
  StartUp();
  // The extension line is attached first so that an input device exists; without any line
  // UserEvent() would give 1000 + -ENODEV instead. These three requests need the main keyboard.
  EXPECT_EQ(UserEvent(kMsc, kMscPulseled, LedValue(0x200, 1, 1)), -ENODEV);
  EXPECT_EQ(UserEvent(kMsc, kMscRaw, 3), -ENODEV);
  EXPECT_EQ(UserEvent(kMsc, kMscSerial, 1), -ENODEV);
  Detach(ext);
  auto &m = AttachMain();
  StartUp();
  EXPECT_EQ(UserEvent(kMsc, kMscPulseled, LedValue(0x20f, 1, 1)), -ENODEV);
  // "all LEDs" reaches the main keyboard even without an extension line.
  m.ClearFrames();
  // The error reports the absent extension line, although the main keyboard has already been
  // served.
  EXPECT_EQ(UserEvent(kMsc, kMscPulseled, LedValue(0xff, 1, 1)), -ENODEV);
  EXPECT_EQ(m.frames().size(), 1u);
}

TEST_F(KbdrvKeys, ReRegisteredModuleGetsItsLedsBackTenPerTick) {
  Up(0);
  // Function-key LEDs 1-15 and the LEDs 33-37 of the main keyboard.
  for (unsigned id = 0x200; id <= 0x20e; id++) UserEvent(kMsc, kMscPulseled, LedValue(id, 3, id & 3));
  for (unsigned n = 33; n <= 37; n++) UserEvent(kMsc, kMscPulseled, LedValue(n, 5, 2));
  main_->Reboot();  // the module forgets everything
  Advance(200);
  // Drops the frames of the original requests, so that only the restore is counted below.
  main_->ClearFrames();
  StartUp();
  auto leds = main_->FramesOfType(0x02);
  ASSERT_EQ(leds.size(), 20u);
  std::map<uint64_t, int> per_tick;
  // Groups the frames by 10 ms tick; 20 LEDs at ten per tick must fill exactly two.
  for (auto &f : leds) per_tick[f.time_ns / 10'000'000]++;
  EXPECT_EQ(per_tick.size(), 2u);
  for (auto &pt : per_tick) EXPECT_LE(pt.second, 10);
  for (int n = 1; n <= 15; n++) {
    EXPECT_EQ(main_->led(1, n).p, 3) << n;
    EXPECT_EQ(main_->led(1, n).q, (0x200 + n - 1) & 3) << n;
  }
  for (int n = 33; n <= 37; n++) EXPECT_EQ(main_->led(1, n).p, 5) << n;
}

TEST_F(KbdrvKeys, ExtensionChainRestoreCoversAllModules) {
  Up(3);
  // p cycles through 1 to 5 and q through 0 to 3. LEDs 30 apart share p but differ in q, so values
  // restored to the neighbouring module would be noticed.
  for (int i = 0; i < 90; i++) UserEvent(kMsc, kMscPulseled, LedValue(0x20f + i, 1 + i % 5, i % 4));
  ext_->Reboot();
  Advance(200);
  ext_->ClearFrames();
  StartUp();
  EXPECT_EQ(ext_->FramesOfType(0x02).size(), 90u);
  for (int i = 0; i < 90; i++) {
    // Inverse of the id mapping: i = 45 gives address 3, j = 15 and LED 17.
    int addr = 2 + i / 30, j = i % 30, n = j < 15 ? j + 1 : j + 2;
    EXPECT_EQ(ext_->led(addr, n).p, 1 + i % 5) << i;
    EXPECT_EQ(ext_->led(addr, n).q, i % 4) << i;
  }
}

TEST_F(KbdrvKeys, LedSyncAfterHandshakeAndEveryMinute) {
  Load();
  auto &line = AttachMain();
  // A report every 10 s keeps the module from being declared lost after 30 s of silence, which
  // would restart the line and upset the sync times.
  line.heartbeat_ns = 10'000'000'000;
  // Long enough for the syncs at 5.01 s and 65.01 s, but not for a third at 125.01 s.
  Advance(70000);
  auto syncs = line.FramesOfType(0x01, 0x02);
  ASSERT_EQ(syncs.size(), 2u);
  // Handshake done at ~2.06 s; runs at 2.01 (cnt 57 set after), 3.01, 4.01, 5.01.
  EXPECT_NEAR(syncs[0].time_ns / 1e9, 5.01, 0.001);
  EXPECT_NEAR((syncs[1].time_ns - syncs[0].time_ns) / 1e9, 60.0, 0.001);
  EXPECT_EQ(syncs[0].bytes, (Bytes{0x01, 0x04, 0x02, 0xff}));
  EXPECT_TRUE(Logged("orvikkbd_ledsync_timtic: Sync Message sent to ser.port 0"));
}

TEST_F(KbdrvKeys, LedSyncWaitsWhileTheExtensionLineIsSending) {
  Load();
  AttachMain();
  auto &ext = AttachExt(1);
  Advance(5009);  // one millisecond before the sync run at 5.01 s
  ext.ClearFrames();
  // Seven bytes at 176 µs keep the line busy from 5.009 s to about 5.0102 s, just past the run at
  // 5.01 s. The sync must then go out at the next run, one second later, not a minute later.
  UserEvent(kMsc, kMscPulseled, LedValue(0x20f, 1, 1));  // 1232 µs on the line
  Advance(1100);
  auto syncs = ext.FramesOfType(0x01, 0x02);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_NEAR(syncs[0].time_ns / 1e9, 6.01, 0.001);
}

TEST_F(KbdrvKeys, PowerSaveAndPowerLeds) {
  Up(3);
  // Any nonzero value is sent as 1, so 5 switches power save on; 0 is sent as 0.
  EXPECT_EQ(UserEvent(kPwr, 1, 5), 0);
  EXPECT_EQ(main_->frames().at(0).bytes, (Bytes{0x01, 0x05, 0x06, 0xff, 0x01}));
  EXPECT_EQ(ext_->frames().at(0).bytes, (Bytes{0x01, 0x05, 0x06, 0xff, 0x01}));
  EXPECT_TRUE(Logged("orvikkbd_power_request: setpwrsave with value = 5 received"));
  main_->ClearFrames();
  ext_->ClearFrames();
  // Each bit stands for one module, bit 0 for the main keyboard and bits 1 to 3 for addresses 2 to
  // 4. 0b1011 thus leaves only address 3 off. The frames go out although the call returns -1.
  EXPECT_EQ(UserEvent(kPwr, 3, 0b1011), -1);
  EXPECT_EQ(main_->frames().at(0).bytes, (Bytes{0x01, 0x05, 0x14, 0x01, 0x01}));
  ASSERT_EQ(ext_->frames().size(), 3u);
  EXPECT_EQ(ext_->frames()[0].bytes, (Bytes{0x01, 0x05, 0x14, 0x02, 0x01}));
  EXPECT_EQ(ext_->frames()[1].bytes, (Bytes{0x01, 0x05, 0x14, 0x03, 0x00}));
  EXPECT_EQ(ext_->frames()[2].bytes, (Bytes{0x01, 0x05, 0x14, 0x04, 0x01}));
  EXPECT_TRUE(Logged("Event PWR_ENLED with value = 0x0B received"));
  // Motion-sensor setting goes to the main keyboard only.
  main_->ClearFrames();
  // Only the low byte is sent: 0x102 is logged as 258 but travels as 0x02.
  EXPECT_EQ(UserEvent(kMsc, kMscRaw, 0x102), 0);
  EXPECT_EQ(main_->frames().at(0).bytes, (Bytes{0x04, 0x05, 0x01, 0x01, 0x02}));
  EXPECT_TRUE(Logged("setmosens with value = 258 received"));
  // Other requests do nothing.
  main_->ClearFrames();
  EXPECT_EQ(UserEvent(kPwr, 2, 1), -1);
  EXPECT_TRUE(main_->frames().empty());
}

TEST_F(KbdrvKeys, PowerRequestsWithoutAnyLine) {
  Load();
  EXPECT_EQ(UserEvent(kPwr, 1, 1), 1000 + -ENODEV);  // no input device at all yet
  auto &ext = AttachExt(1);
  StartUp();
  Detach(ext);
  // Detaching the last line removes the input device; the next attach must register it again for
  // the request below to succeed.
  EXPECT_FALSE(hostk_input_registered(kInput));
  // With only the extension line, power requests go there alone.
  auto &ext2 = AttachExt(1, "ttyO1");
  StartUp();
  ext2.ClearFrames();
  EXPECT_EQ(UserEvent(kPwr, 1, 0), 0);
  EXPECT_EQ(ext2.frames().at(0).bytes, (Bytes{0x01, 0x05, 0x06, 0xff, 0x00}));
}

}  // namespace
}  // namespace kbdtest
