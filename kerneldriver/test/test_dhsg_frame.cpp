// Module frame: load and unload on every board, the failure of each load
// step, presence detection, requests through the input device, the device
// node's ioctls and the proc text.
#include "dhsg_fixture.h"

namespace dhsgtest {
namespace {

using DhsgFrame = DhsgTest;

std::vector<int> Commands(const dhsgemu::Base &b) {
  std::vector<int> v;
  for (auto &f : b.Frames()) v.push_back(f.Clean(0) ? f.Command() : -1);
  return v;
}

TEST_F(DhsgFrame, LoadAndUnloadOnEveryBoard) {
  struct Case {
    const char *board;
    bool dhsg;
  } cases[] = {{kPelka, true}, {kSarno, true}, {kTamir, false}, {nullptr, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.board ? c.board : "no board");
    UseBoard(c.board);
    auto l = dhsgemu::LinesOf(board_);
    Load();
    EXPECT_TRUE(Logged("Telvaro-DHSG driver loaded"));
    if (l.out >= 0) {
      EXPECT_STREQ(hostk_gpio_label(static_cast<unsigned>(l.out)), "dhsg_bus_out");
      EXPECT_TRUE(hostk_gpio_is_output(static_cast<unsigned>(l.out)));
      EXPECT_EQ(hostk_gpio_level(static_cast<unsigned>(l.out)), 0);
      EXPECT_STREQ(hostk_gpio_label(static_cast<unsigned>(l.in)), "dhsg->ndhsg_bus_in");
      EXPECT_FALSE(hostk_gpio_is_output(static_cast<unsigned>(l.in)));
      EXPECT_EQ(hostk_gpio_debounce_us(static_cast<unsigned>(l.in)), 320u);
    }
    if (l.hs >= 0) {
      EXPECT_STREQ(hostk_gpio_label(static_cast<unsigned>(l.hs)), "dhsg->nheadset_ok");
      EXPECT_EQ(hostk_gpio_debounce_us(static_cast<unsigned>(l.hs)), 320u);
    }
    uint16_t bus = 0, vendor = 0, product = 0, version = 0;
    ASSERT_EQ(hostk_input_id(kInput, &bus, &vendor, &product, &version), 0);
    EXPECT_EQ(bus, 0x06);
    EXPECT_EQ(version, 0x0100);
    for (unsigned ev : {kEvKey, kEvSw, kEvSnd}) EXPECT_TRUE(hostk_input_has_bit(kInput, 0, ev)) << ev;
    EXPECT_TRUE(hostk_input_has_bit(kInput, kEvSnd, kSndBell));
    EXPECT_TRUE(hostk_input_has_bit(kInput, kEvSnd, kSndTone));
    EXPECT_TRUE(hostk_input_has_bit(kInput, kEvSw, kSwHeadphone));
    EXPECT_TRUE(hostk_input_has_bit(kInput, kEvSw, kSwMic));
    EXPECT_TRUE(hostk_input_has_bit(kInput, kEvKey, kKeyA));
    for (unsigned sc = 0; sc < 80; sc++)
      EXPECT_EQ(hostk_input_keymap(kInput, sc), sc == 0x22 || sc == 0x44 ? 30 : 0) << sc;
    EXPECT_EQ(hostk_input_keymap(kInput, 80), -1);
    EXPECT_TRUE(hostk_devnode_exists("kest", "dhsg"));
    EXPECT_EQ(Proc(), "\n\nTessmar Telvaro dhsg driver\n\nHeadset is unplugged\n\n");

    // The edge interrupt is wired up exactly where the input line exists.
    if (l.in >= 0) {
      base().SendCode(0x22);
      Advance(12 * kMs);
      EXPECT_EQ(hostk_gpio_irq_count(static_cast<unsigned>(l.in)), 3u);
    }
    Advance(2000 * kMs);
    Unload();
    EXPECT_TRUE(Logged("Telvaro-DHSG driver removed"));
    EXPECT_EQ(hostk_kmalloc_live(), 0u);
    for (size_t i = 0; i < hostk_violation_count(); i++) ADD_FAILURE() << hostk_violation(i);
  }
}

// Each load step failing in turn: the load fails with that step's error
// and leaves nothing behind (TearDown checks memory, lines, device, node,
// proc entry and pending timers), and a later load works.
TEST_F(DhsgFrame, EachLoadStepFailureUnwinds) {
  struct Case {
    const char *what;
    void (*inject)();
    int err;
    const char *log;
  } cases[] = {
      {"context", [] { hostk_fail_kmalloc(0, 1); }, -12, "kesttvr_dhsg_init(): Out of memory"},
      {"output line", [] { hostk_fail_gpio_request(0, 1); }, -13, "Failed to request GPIO_36"},
      {"input line", [] { hostk_fail_gpio_request(1, 1); }, -13, "Failed to request GPIO_32"},
      {"presence line", [] { hostk_fail_gpio_request(2, 1); }, -13, "Failed to request GPIO_168"},
      {"output direction", [] { hostk_fail_gpio_direction(0, 1); }, -13, "GPIO_36 can not be configured as output"},
      {"input direction", [] { hostk_fail_gpio_direction(1, 1); }, -13, "GPIO_32 can not be configured as input"},
      {"presence direction", [] { hostk_fail_gpio_direction(2, 1); }, -13, "GPIO_168 can not be configured as input"},
      {"input allocation", [] { hostk_fail_kmalloc(1, 1); }, -13, "Failed to allocate input device"},
      {"input registration", [] { hostk_fail_input_register(0, 1); }, -12, "Failed to register with input device"},
      {"proc entry", [] { hostk_fail_make_procdev(0, 1); }, -12, "proc filesystem initialization failed"},
      {"device node", [] { hostk_fail_make_devnode(0, 1); }, -12, "dev filesystem initialization failed"},
      {"rx interrupt", [] { hostk_fail_request_irq(0, 1); }, -28, "request_irq() failed on irq 1032 (dhsg rx)"},
      {"detect interrupt", [] { hostk_fail_request_irq(1, 1); }, -28, "request_irq() failed on irq 1168 (dhsg detect)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    UseBoard(kPelka);
    c.inject();
    EXPECT_EQ(hostk_insmod_kest_dhsg(), c.err);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(Logged("kesttvr_dhsg_init failed"), std::string(c.what) != "context");
    EXPECT_FALSE(dhsg_probe_loaded());
    Advance(2000 * kMs);  // a detect timer left armed would fire on freed memory
    EXPECT_EQ(hostk_kmalloc_live(), 0u);
    EXPECT_FALSE(hostk_input_registered(kInput));
    EXPECT_FALSE(hostk_devnode_exists("kest", "dhsg"));
    for (unsigned g : {36u, 32u, 168u}) EXPECT_EQ(hostk_gpio_label(g), nullptr) << g;
    for (size_t i = 0; i < hostk_violation_count(); i++) ADD_FAILURE() << hostk_violation(i);
    hostk_clear_violations();
    ASSERT_EQ(hostk_insmod_kest_dhsg(), 0) << "a second load after the failure";
    hostk_rmmod_kest_dhsg();
  }
}

// Presence: attach reports SW_MICROPHONE_INSERT 1 and sends 0x11, detach
// reports 0 and sends nothing; a bouncing contact is evaluated once, a
// second after its last edge, and staying attached is no new attach.
TEST_F(DhsgFrame, PresenceDetection) {
  Load();
  Advance(1100 * kMs);
  EXPECT_TRUE(Logged("kesttvr_dhsg_hsdetect(): headset is detached"));
  EXPECT_EQ(Proc(), "\n\nTessmar Telvaro dhsg driver\n\nHeadset is unplugged\n\n");
  hostk_input_clear_events();

  // Closing with bounces: 5 edges in 40 ms, then one evaluation.
  for (int i = 0; i < 5; i++) {
    base().Plug(i % 2 == 0);
    Advance(10 * kMs);
  }
  Advance(900 * kMs);
  EXPECT_TRUE(Events(false).empty()) << "still bouncing a second ago";
  Advance(200 * kMs);
  EXPECT_EQ(Events(false), (std::vector<Ev>{{kEvSw, kSwMic, 1}}));
  EXPECT_EQ(CountLogged("kesttvr_dhsg_hsdetect(): headset is attached"), 1u);
  EXPECT_TRUE(Logged("kesttvr_dhsg_detect_isr_bh(): Init DHSG hardware"));
  EXPECT_TRUE(Logged("input event created: type = 0x00000005, code = 0x00000004, value = 0x00000001"));
  EXPECT_EQ(Proc(), "\n\nTessmar Telvaro dhsg driver\n\nHeadset is plugged in\n\n");
  Advance(100 * kMs);
  EXPECT_EQ(Commands(base()), (std::vector<int>{0x11}));

  // Bouncing while attached, ending attached: "again", nothing new.
  hostk_input_clear_events();
  base().Plug(false);
  Advance(5 * kMs);
  base().Plug(true);
  Advance(1200 * kMs);
  EXPECT_TRUE(Logged("kesttvr_dhsg_hsdetect(): headset is set attached again"));
  EXPECT_TRUE(Events(false).empty());
  EXPECT_EQ(Commands(base()), (std::vector<int>{0x11}));

  base().Plug(false);
  Advance(1200 * kMs);
  EXPECT_EQ(Events(false), (std::vector<Ev>{{kEvSw, kSwMic, 0}}));
  EXPECT_EQ(Commands(base()), (std::vector<int>{0x11}));

  // Attached again after a detach: a new 0x11.
  base().Plug(true);
  Advance(1200 * kMs);
  EXPECT_EQ(Commands(base()), (std::vector<int>{0x11, 0x11}));
}

// The board with a presence line but no DHSG lines still reports attach
// and detach, and submits nothing.
TEST_F(DhsgFrame, PresenceOnlyBoard) {
  UseBoard(kTamir);
  LoadAttached();
  base().Plug(false);
  Advance(1200 * kMs);
  EXPECT_EQ(Events(false), (std::vector<Ev>{{kEvSw, kSwMic, 1}, {kEvSw, kSwMic, 0}}));
  EXPECT_FALSE(Logged("Init DHSG hardware"));
  EXPECT_FALSE(Logged("kesttvr_dhsg_tx_cmd"));
}

// Requests written to the input device become commands on the wire.
TEST_F(DhsgFrame, RequestsThroughTheInputDevice) {
  Load();
  struct Case {
    unsigned code;
    int value;
    int cmd;
  } cases[] = {{kSndBell, 1, 0x44}, {kSndBell, 0, 0x44}, {kSndTone, 1, 0x22}, {kSndTone, 7, 0x22}, {kSndTone, 0, 0x11}};
  for (auto &c : cases) {
    base().ClearPulses();
    EXPECT_EQ(UserEvent(kEvSnd, c.code, c.value), 0);
    Advance(60 * kMs);
    EXPECT_EQ(Commands(base()), (std::vector<int>{c.cmd})) << c.code << " " << c.value;
  }
  // The core keeps unsupported sounds from the handler; the handler itself
  // refuses anything but the two it knows.
  EXPECT_EQ(UserEvent(kEvSnd, 0x00 /* SND_CLICK */, 1), 1001);
  EXPECT_EQ(dhsg_probe_event(kEvSnd, 0x00, 1), -22);
  EXPECT_EQ(dhsg_probe_event(kEvKey, kKeyA, 1), -22);
  EXPECT_EQ(CountLogged("kesttvr_dhsg_event(): Unknown input event type or code"), 2u);
  Advance(60 * kMs);
  EXPECT_EQ(Commands(base()), (std::vector<int>{0x11}));
}

TEST_F(DhsgFrame, IoctlErrors) {
  Load();
  long r = 0;
  EXPECT_EQ(ReadTest(&r), 0u);
  EXPECT_EQ(r, 0);
  uint32_t v = 0;
  EXPECT_EQ(hostk_devnode_ioctl("kest", "dhsg", 0x4401, &v), -22);
  EXPECT_TRUE(Logged("kestdhsg_ioctl(): Invalid IOCTL command: 17409"));

  hostk_fail_copy_from_user(0, 1);
  EXPECT_EQ(SendTest(0x22), -14);
  EXPECT_TRUE(Logged("kestdhsg_ioctl(): get_user() failed!"));
  EXPECT_EQ(ReadTest(), 0u) << "a failed test command arms nothing";
  Advance(60 * kMs);
  EXPECT_TRUE(base().Frames().empty()) << "and sends nothing";

  ASSERT_EQ(SendTest(0x22), 0);
  hostk_fail_copy_to_user(0, 1);
  EXPECT_EQ(ReadTest(&r), 0xdeadbeefu);
  EXPECT_EQ(r, -14);
  EXPECT_TRUE(Logged("kestdhsg_ioctl(): put_user() failed!"));
  EXPECT_EQ(ReadTest(), 0x80000000u);
}

// Unloading in the middle of everything: a frame on the line, commands
// queued, a frame arriving, the detect timer armed.
TEST_F(DhsgFrame, UnloadWhileBusy) {
  LoadAttached();
  for (int i = 0; i < 5; i++) ASSERT_EQ(SendTest(static_cast<uint8_t>(i)), 0);
  base().SendCode(0x22, 500);
  base().Plug(false);
  Advance(1 * kMs);
  ASSERT_NE(dhsg_probe_tx_cmd(), 0);
  ASSERT_EQ(dhsg_probe_rx_status(), 1);
  ASSERT_EQ(hostk_gpio_level(36), 1) << "unloading mid-pulse";
  Unload();
  size_t changes = hostk_gpio_change_count(36);
  uint64_t when = 0;
  int level = -1;
  ASSERT_EQ(hostk_gpio_change(36, changes - 1, &when, &level), 0);
  EXPECT_EQ(level, 0) << "the output line is left low";
  Advance(3000 * kMs);
  EXPECT_EQ(hostk_gpio_change_count(36), changes) << "nothing runs after unload";
}

}  // namespace
}  // namespace dhsgtest
