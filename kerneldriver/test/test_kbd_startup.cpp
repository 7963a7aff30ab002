// Line start-up, attach and detach, as seen on the wire and by user space.
#include "kbd_fixture.h"

namespace kbdtest {
namespace {
using KbdrvStartup = KbdTest;

using kbdemu::Bytes;

TEST_F(KbdrvStartup, MainLineStartsUpToStatusNine) {
  Load();
  auto &line = AttachMain();
  StartUp();

  // The reset goes out at attach, the setup 2 s after the sync acknowledge.
  ASSERT_GE(line.frames().size(), 8u);
  EXPECT_EQ(line.frames()[0].bytes, (Bytes{0x01, 0x04, 0x09, 0xff}));
  auto setup = line.FramesOfType(0x01, 0x01);
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].bytes, (Bytes{0x01, 0x04, 0x01, 0x01}));
  EXPECT_NEAR(static_cast<double>(setup[0].time_ns), 2.05e9, 0.02e9);
  // The handshake, request by request.
  for (uint8_t sub : {0x03, 0x04, 0x17, 0x08, 0x0a, 0x0c, 0x05})
    EXPECT_EQ(line.CountFrames({0x01, 0x04, sub, 0x01}), 1u) << "request " << int(sub);

  long r;
  auto d = ReadInfo("ttymxc1", &r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.modules[0].address, 1u);
  EXPECT_EQ(d.modules[0].status, 9u);
  EXPECT_EQ(d.modules[0].pwr_state, 1u);
  EXPECT_EQ(d.modules[0].hw_type, 0x80);
  EXPECT_EQ(std::string(d.modules[0].serial, 26), line.module(1).serial);
  EXPECT_EQ(d.modules[0].fw_version[2], 'a');
  EXPECT_EQ(d.modules[1].address, 0u);
  EXPECT_TRUE(hostk_input_registered(kInput));
  // The power-supply answer comes out as an event.
  EXPECT_EQ(Events(), (std::vector<Ev>{{kPwr, 2, 1}}));
}

TEST_F(KbdrvStartup, ExtensionChainRegistersEveryModule) {
  Load();
  auto &line = AttachExt(3, "ttyO1");
  StartUp();
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0x01, 0x02}), 1u);
  auto d = ReadInfo("ttyO1");
  ASSERT_EQ(d.count, 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(d.modules[i].address, uint32_t(2 + i));
    EXPECT_EQ(d.modules[i].status, 9u);
    EXPECT_EQ(d.modules[i].hw_rev, 10 + i);
    EXPECT_EQ(d.modules[i].pwr_state, i % 2 ? 1u : 2u);
    EXPECT_EQ(std::string(d.modules[i].serial, 26), line.module(2 + i).serial);
  }
  // No "main keyboard only" request on an extension line.
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0x05}), 0u);
}

TEST_F(KbdrvStartup, TwoLinesShareOneInputDeviceAndDetachIndependently) {
  Load();
  auto &main_line = AttachMain();
  auto &ext = AttachExt(2);
  StartUp();
  EXPECT_EQ(ReadInfo("ttymxc1").modules[0].status, 9u);
  EXPECT_EQ(ReadInfo("ttymxc2").count, 2u);

  hostk_input_clear_events();
  ext.Key(3, true, 0x81);  // module 3, key 1
  main_line.Key(1, true, 0x81);
  Advance(10);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kKey, 0x20F + 30, 1}, {kKey, 0x200, 1}}));

  Detach(main_line);
  EXPECT_TRUE(hostk_input_registered(kInput));
  long r;
  ReadInfo("ttymxc1", &r);
  EXPECT_EQ(r, -ENXIO);
  // The remaining line keeps working, key map included.
  hostk_input_clear_events();
  ext.Key(2, true, 0x81);
  Advance(10);
  EXPECT_EQ(Events(), (std::vector<Ev>{{kKey, 0x20F, 1}}));
  EXPECT_EQ(hostk_input_keymap(kInput, 0x81), 0x200);
  Detach(ext);
  EXPECT_FALSE(hostk_input_registered(kInput));
}

TEST_F(KbdrvStartup, WrongPhysIsNotBound) {
  Load();
  const size_t loaded = hostk_kmalloc_live();
  struct serio *p = hostk_serio_add(0x02, 0x40, "ttyS0", "serial");
  EXPECT_FALSE(hostk_serio_is_bound(p));
  EXPECT_TRUE(Logged("orvikkbd_initialize called for wrong serial port"));
  EXPECT_TRUE(Logged("orvikkbd_connect failed"));
  EXPECT_FALSE(hostk_input_registered(kInput));
  EXPECT_EQ(hostk_kmalloc_live(), loaded);
  hostk_serio_remove(p);
}

TEST_F(KbdrvStartup, OnlyRs232PortsWithKeyboardProtocolsBind) {
  Load();
  struct serio *other_proto = hostk_serio_add(0x02, 0x42, "ttymxc1", "serial");
  struct serio *other_type = hostk_serio_add(0x01, 0x40, "ttymxc1", "serial");
  EXPECT_FALSE(hostk_serio_is_bound(other_proto));
  EXPECT_FALSE(hostk_serio_is_bound(other_type));
  hostk_serio_remove(other_proto);
  hostk_serio_remove(other_type);
}

TEST_F(KbdrvStartup, LinesAttachedBeforeLoadBindAtRegistration) {
  auto &line = AttachMain();
  EXPECT_TRUE(line.frames().empty());
  Load();
  hostk_run_work();
  StartUp();
  EXPECT_EQ(ReadInfo("ttymxc1").modules[0].status, 9u);
}

TEST_F(KbdrvStartup, DetachWithAParseStillQueuedWaitsForIt) {
  Load();
  const size_t loaded = hostk_kmalloc_live();
  auto &line = AttachMain();
  StartUp();
  // Take the line out of the fixture: the action below removes its port.
  std::unique_ptr<kbdemu::Line> keep;
  struct serio *port = nullptr;
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (it->line.get() == &line) {
      keep = std::move(it->line);
      port = it->port;
      lines_.erase(it);
      break;
    }
  }
  ASSERT_NE(port, nullptr);
  // Inside one event: a frame arrives (its parse is queued work) and the
  // line goes away before the work queue runs.
  hostk_at(hostk_now_ns() + 1000, [](void *p) {
    auto *sp = static_cast<struct serio *>(p);
    const uint8_t key[] = {0x03, 0x06, 0x01, 0x01, 0x81, 0x81};
    hostk_serio_rx(sp, key, sizeof(key));
    hostk_serio_remove(sp);
  }, port);
  Advance(10);
  EXPECT_FALSE(hostk_input_registered(kInput));
  EXPECT_EQ(hostk_kmalloc_live(), loaded);  // the parse ran and freed its record
}

}  // namespace
}  // namespace kbdtest
