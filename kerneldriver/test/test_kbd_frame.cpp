// Module frame: load/unload and their failures, attach failures, the
// matrix boards, the device node's ioctls and the proc text.
#include "kbd_fixture.h"

namespace kbdtest {
namespace {

using kbdemu::Bytes;
using KbdrvFrame = KbdTest;

#if UINTPTR_MAX == 0xffffffffu
// On the 32-bit boards the record is 164 bytes and the numbers are fixed.
static_assert(sizeof(orvikkbd_ioctl_data) == 164, "ioctl record size");
// A Linux ioctl command word carries the record size in bits 16 to 29, the type in bits 8 to 15
// and the number in the low byte. In 0x80A47900 the size is 0xA4, which is 164, and the type is
// 0x79. Any change to the record's size therefore changes all three commands, and user programs
// built with the old values no longer match. The top bits give the direction: 0x8 reads from the
// driver, 0x4 writes to it.
static_assert(ORVIKKBD_IOC_READ_MODINFO == 0x80A47900u, "read command");
static_assert(ORVIKKBD_IOC_RESET_LINE == 0x40A47901u, "reset command");
static_assert(ORVIKKBD_IOC_SET_BRIGHTNESS == 0x40A47902u, "brightness command");
#endif
// Checked outside the #if, so the module record must have the same size with 32-bit and 64-bit
// pointers.
static_assert(sizeof(orvikkbd_ioctl_modinfo) == 52, "module record size");

// Common start of the full-text proc comparisons. Each section after it brings its own leading
// newline, and the text closes with two more.
const char kBanner[] = "\n\nTessmar Telvaro keyboard driver\n";

// With no line attached the text still has its firmware section and its closing newlines, but no
// section for a port.
TEST_F(KbdrvFrame, ProcWithoutLines) {
  Load();
  EXPECT_EQ(Proc(), std::string(kBanner) + "\n  Keyboard FW file not found!\n" + "\n\n");
}

TEST_F(KbdrvFrame, ProcTextOfBothLines) {
  WriteFirmware(MakeImage(200, {1, 2, 'a', 7}));  // modules already current
  Load();
  AttachMain();
  AttachExt(2);
  StartUp();
  // The comparison is exact, down to the double space after "Revision ID". The main line comes
  // before the extension line, and modules are numbered from 1 on each line whatever their address
  // is. The version bytes {1, 2, 'a', 7} print as 1.2a007: the third as a character, the last
  // padded to three digits. The proximity sensor and "Sensor Messages" lines appear only for the
  // main keyboard.
  std::string want = std::string(kBanner) +
                     "\n  Keyboard FW file found, Version = 1.2a007, codesize = 200 bytes\n"
                     "\n  Nr. of devices connected to ttymxc1: 1\n"
                     "  Attached Device type: 0x40 (Telvaro main keyboard)\n"
                     "    Device Nr. 1 infos:\n"
                     "      Module address = 1\n"
                     "      Serial Nr. = MAINKBD-000000000000000001\n"
                     "      Hardware Revision = 003\n"
                     "      Hardware Type = 0x80 (main keyboard)\n"
                     "      Proximity Sensor Chip = Si1145\n"
                     "      Proximity Sensor Revision ID  = 0x01\n"
                     "      Proximity Sensor Sequencer ID = 0x02\n"
                     "      Firmware Version = 1.2a007\n"
                     "      Bootloader Version = 0.9b003\n"
                     "      Status = 9\n"
                     "      Sensor Messages: Enabled\n"
                     "      Powersupply: Local\n"
                     "\n  Nr. of devices connected to ttymxc2: 2\n"
                     "  Attached Device type: 0x41 (Telvaro extension module)\n"
                     "    Device Nr. 1 infos:\n"
                     "      Module address = 2\n"
                     "      Serial Nr. = EXTMOD-0000000000000000100\n"
                     "      Hardware Revision = 010\n"
                     "      Hardware Type = 0x81 (extension module)\n"
                     "      Firmware Version = 1.2a007\n"
                     "      Bootloader Version = 0.9b003\n"
                     "      Status = 9\n"
                     "      Powersupply: Telvaro\n"
                     "    Device Nr. 2 infos:\n"
                     "      Module address = 3\n"
                     "      Serial Nr. = EXTMOD-0000000000000000101\n"
                     "      Hardware Revision = 011\n"
                     "      Hardware Type = 0x81 (extension module)\n"
                     "      Firmware Version = 1.2a007\n"
                     "      Bootloader Version = 0.9b003\n"
                     "      Status = 9\n"
                     "      Powersupply: Wall Power Supply\n"
                     "\n\n";
  EXPECT_EQ(Proc(), want);
}

TEST_F(KbdrvFrame, ProcOfALineStillStartingUp) {
  Load();
  AttachMain();
  // Stops before the module has registered. The line already has its section with a count of 0,
  // but the "Attached Device type" line is still left out.
  Advance(100);
  EXPECT_EQ(Proc(), std::string(kBanner) + "\n  Keyboard FW file not found!\n" +
                        "\n  Nr. of devices connected to ttymxc1: 0\n" + "\n\n");
}

TEST_F(KbdrvFrame, IoctlReadAndErrors) {
  Load();
  AttachExt(1, "ttyO1");
  StartUp();
  orvikkbd_ioctl_data d;
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_READ_MODINFO, "ttymxc2", &d), 0);  // both names reach slot 1
  EXPECT_EQ(d.count, 1u);
  EXPECT_TRUE(Logged("orvikkbd_ioctl: IOCTL successfully called for device ttymxc2 with cmd = 0x"));
  // One module, still three entries: the unused ones are the zeroed records.
  EXPECT_EQ(d.modules[1].address, 0u);
  EXPECT_EQ(d.modules[2].status, 0u);

  // A missing name, a known name with an empty slot and an unknown name all return -ENXIO, so only
  // the log tells them apart.
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_READ_MODINFO, nullptr, &d), -ENXIO);
  EXPECT_TRUE(Logged(" orvikkbd_ioctl: Target device missing"));
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_READ_MODINFO, "ttymxc1", &d), -ENXIO);  // slot empty
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_READ_MODINFO, "ttyS0", &d), -ENXIO);
  EXPECT_TRUE(Logged(" orvikkbd_ioctl: Unknown device ttyS0"));
  // The name belongs to an attached line here, so the command is the only thing left to reject.
  EXPECT_EQ(Ioctl(0x1234, "ttyO1", &d), -EINVAL);
  EXPECT_TRUE(Logged("orvikkbd_ioctl: IOCTL called for device ttyO1 with unknown cmd = 0x1234"));
  // Brightness exists only on the matrix boards.
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_SET_BRIGHTNESS, "ttyO1", &d), -EINVAL);
  EXPECT_EQ(hostk_dmtimer_claimed(), 0) << "the matrix scanner runs on the serial-keyboard board";

  // Failing user copies: the record in, the name, the record back.
  for (int which = 0; which < 3; which++) {
    // Cleared in each round, because the first two rounds expect the same message and the second
    // could otherwise match the first one's.
    hostk_log_clear();
    // The first argument is how many copies succeed before the failure. Round 0 fails the record,
    // round 1 lets the record through and fails the name, and round 2 fails the copy back.
    if (which < 2)
      hostk_fail_copy_from_user(which, 1);
    else
      hostk_fail_copy_to_user(0, 1);
    // A failed user copy is reported as -EINVAL here, not as the -EFAULT that is usual in the
    // kernel.
    EXPECT_EQ(Ioctl(ORVIKKBD_IOC_READ_MODINFO, "ttyO1", &d), -EINVAL) << which;
    EXPECT_TRUE(Logged(which < 2 ? "Copying user struct failed" : "orvikkbd_ioctl: copy_to_user failed")) << which;
  }
  // A name longer than 8 bytes is cut there and matches nothing.
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_READ_MODINFO, "ttyO1xxxxxxxx", &d), -ENXIO);
  EXPECT_TRUE(Logged("Unknown device ttyO1xxx"));
}

TEST_F(KbdrvFrame, IoctlResetLine) {
  Load();
  auto &line = AttachMain();
  StartUp();
  // Drops the startup traffic, so the count below covers only what the reset sends.
  line.ClearFrames();
  orvikkbd_ioctl_data d;
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_RESET_LINE, "ttymxc1", &d), 0);
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0x09, 0xff}), 1u);
  // "mb" reaches the same line as "ttymxc1". The reset takes the module from status 9 back to 1
  // and clears its address and the count.
  auto info = ReadInfo("mb");
  EXPECT_EQ(info.count, 0u);
  EXPECT_EQ(info.modules[0].status, 1u);
  EXPECT_EQ(info.modules[0].address, 0u);
  // Nothing registered: a second reset sends nothing.
  line.ClearFrames();
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_RESET_LINE, "mb", &d), 0);
  EXPECT_TRUE(line.frames().empty());
}

TEST_F(KbdrvFrame, InputDeviceCapabilities) {
  Load();
  AttachMain();
  uint16_t bus, vendor, product, version;
  ASSERT_EQ(hostk_input_id(kInput, &bus, &vendor, &product, &version), 0);
  EXPECT_EQ(bus, 0x13);
  EXPECT_EQ(vendor, 0);
  EXPECT_EQ(version, 0x0100);
  // Type 0 asks for the supported event types: 0x01 is EV_KEY, 0x04 is EV_MSC and 0x16 is EV_PWR.
  for (unsigned ev : {0x01u, 0x04u, 0x16u}) EXPECT_TRUE(hostk_input_has_bit(kInput, 0, ev)) << ev;
  // No LED type: there is no LED code for the core's LED handler, which
  // would refuse the device with -ENXIO on every registration.
  EXPECT_FALSE(hostk_input_has_bit(kInput, 0, 0x11));
  EXPECT_FALSE(Logged("failed to attach handler"));
  for (unsigned msc : {1u, 2u, 3u, 4u}) EXPECT_TRUE(hostk_input_has_bit(kInput, 0x04, msc)) << msc;
  for (unsigned key : {16u, 31u, 127u, 0x100u, 0x200u, 0x268u}) EXPECT_TRUE(hostk_input_has_bit(kInput, 0x01, key)) << key;
  // 0x268 is the last key code of its block, so the next one must be absent. The low codes have
  // gaps as well: 25 is missing although 16 and 31 are present.
  EXPECT_FALSE(hostk_input_has_bit(kInput, 0x01, 0x269));
  EXPECT_FALSE(hostk_input_has_bit(kInput, 0x01, 25));
}

// The proc entry and the device node are optional. Without them the module still loads, and an
// attached keyboard still gets its input device.
TEST_F(KbdrvFrame, LoadSurvivesMissingProcAndNode) {
  hostk_fail_make_procdev(0, 1);
  hostk_fail_make_devnode(0, 1);
  Load();
  EXPECT_TRUE(Logged("orvikkbd_init: proc filesystem initialization failed"));
  EXPECT_TRUE(Logged("Initializing the device file system failed!"));
  EXPECT_FALSE(hostk_devnode_exists("kest", "keyboards"));
  AttachMain();
  StartUp();
  EXPECT_TRUE(hostk_input_registered(kInput));
}

TEST_F(KbdrvFrame, LoadFailsWithoutTheSerioDriver) {
  // Unlike proc and the node, the serio registration is required: its error becomes the result of
  // the load, and no device node may remain.
  hostk_fail_serio_register(0, 1);
  EXPECT_EQ(hostk_insmod_kest_kbdrv(), -ENOMEM);
  EXPECT_TRUE(Logged("orvikkbd_init: Registration to serio driver failed"));
  EXPECT_FALSE(hostk_devnode_exists("kest", "keyboards"));
}

TEST_F(KbdrvFrame, AttachFailuresLeaveNoTrace) {
  struct Case {
    const char *what;
    // The lambdas capture nothing, so they convert to plain function pointers. The two kmalloc
    // cases depend on the order of allocation in the attach: the port record first, the input
    // device second. A new allocation before either one would make the labels wrong.
    void (*arm)();
  } cases[] = {
      {"port record", [] { hostk_fail_kmalloc(0, 1); }},
      {"input device", [] { hostk_fail_kmalloc(1, 1); }},
      {"serio open", [] { hostk_fail_serio_open(0, 1); }},
      {"input registration", [] { hostk_fail_input_register(0, 1); }},
  };
  // Loading comes before any fault is armed, so allocations made by the load cannot use the fault
  // up.
  Load();
  for (auto &c : cases) {
    // Taken anew for each case and compared while the port still exists, so memory freed only on
    // removal would show up as a leak.
    size_t live = hostk_kmalloc_live();
    c.arm();
    struct serio *p = hostk_serio_add(0x02, 0x40, "ttymxc1", "serial");
    EXPECT_FALSE(hostk_serio_is_bound(p)) << c.what;
    EXPECT_FALSE(hostk_input_registered(kInput)) << c.what;
    EXPECT_EQ(hostk_kmalloc_live(), live) << c.what;
    hostk_serio_remove(p);
  }
  // And the next attach works.
  AttachMain();
  StartUp();
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

TEST_F(KbdrvFrame, SecondLineForTheSameRoleIsRefused) {
  Load();
  AttachMain();
  // Added directly instead of through AttachMain, since the bind must fail; the test therefore
  // removes the port itself. The first line must go on to register undisturbed.
  struct serio *p = hostk_serio_add(0x02, 0x40, "ttymxc1", "serial");
  EXPECT_FALSE(hostk_serio_is_bound(p));
  hostk_serio_remove(p);
  StartUp();
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

TEST_F(KbdrvFrame, UnloadDetachesEveryLine) {
  Load();
  AttachMain();
  AttachExt(3);
  StartUp();
  Unload();
  for (auto &a : lines_) EXPECT_FALSE(hostk_serio_is_bound(a.port));
  EXPECT_FALSE(hostk_devnode_exists("kest", "keyboards"));
  EXPECT_EQ(hostk_proc_read("kest", "keyboards"), nullptr);
  // No timer of the driver is left: time passing does nothing.
  size_t n = hostk_log_count();
  Advance(100000);
  EXPECT_EQ(hostk_log_count(), n);
}

// ---- matrix boards --------------------------------------------------------

TEST_F(KbdrvFrame, MatrixBoardsDriveTheMainKeyboardThemselves) {
  // Both variants run in one test, so each pass has to unload fully before the next one loads.
  for (bool small_case : {false, true}) {
    SCOPED_TRACE(small_case ? "small case" : "full size");
    LoadMatrix(small_case);
    EXPECT_EQ(have_small_case, small_case ? 1 : 0);
    hostk_dmtimer_state st;
    hostk_dmtimer_get(4, &st);
    EXPECT_TRUE(st.claimed && st.running) << "the scanner's timer runs";
    EXPECT_TRUE(hostk_input_registered(kInput));
    Advance(100);
    auto d = ReadInfo("mb");
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.modules[0].status, 9u);
    EXPECT_EQ(d.modules[0].pwr_state, 1u);
    EXPECT_EQ(d.modules[0].hw_type, 0x80);
    EXPECT_STREQ(d.modules[0].serial, "---------");
    long r;
    // On the serial boards "ttymxc1" names the main keyboard. Here no serial line stands behind
    // it, and only "mb" works.
    ReadInfo("ttymxc1", &r);
    EXPECT_EQ(r, -ENXIO);
    EXPECT_EQ(Proc(), std::string(kBanner) + "\n  Keyboard FW file not found!\n" +
                          "\n  Main Keyboard driven by main CPU\n" + "\n\n");
    Unload();
    // The scanner let go of everything it had.
    EXPECT_EQ(hostk_dmtimer_claimed(), 0);
    EXPECT_EQ(hostk_edma_claimed(), 0u);
    EXPECT_EQ(hostk_iomap_live(), 0u);
    EXPECT_FALSE(hostk_input_registered(kInput));
    // The board model goes only after the driver has unloaded, and the next pass starts without
    // it.
    board_.reset();
  }
}

TEST_F(KbdrvFrame, MatrixBoardFilterAndBrightness) {
  LoadMatrix(false);
  auto &ext = AttachExt(1, "ttyO1");
  StartUp();
  // The value packs the LED code, the mode and the colour as code << 16 | mode << 8 | colour. Code
  // 0x203 is LED 4 at index 3, and mode 3 with colour 2 is stored as 0xF002: the blink pattern in
  // the high byte, the colour in the low byte. Code 0x25 is LED 37 at index 18.
  EXPECT_EQ(UserEvent(kMsc, 1, (0x203 << 16) | (3 << 8) | 2), 0);
  EXPECT_EQ(UserEvent(kMsc, 1, (0x25 << 16) | (1 << 8) | 1), 0);
  EXPECT_EQ(led_modi[3], 0xF002) << "LED 4: half a second on, colour 2";
  EXPECT_EQ(led_modi[18], 0x8001) << "LED 37: one flash, colour 1";
  EXPECT_EQ(UserEvent(kPwr, 1, 1), 0);
  EXPECT_EQ(in_powersafe, 1);
  EXPECT_TRUE(Logged("Set Powersafe = 1"));
  EXPECT_TRUE(Logged("orvikkbd_filter_mainboard returned 1"));
  // Code 0xfe addresses the function-key group, the first 15 positions, and 0xff below addresses
  // all 19. Position 18 must keep its earlier flash until then. The group event is also passed on
  // to the extension line, whose frame ends in the same code, mode and colour.
  EXPECT_EQ(UserEvent(kMsc, 1, (0xfe << 16) | (4 << 8) | 1), 0);
  for (int pos = 0; pos < 15; pos++) EXPECT_EQ(led_modi[pos], 0xFF01) << "function-key LED " << pos + 1;
  EXPECT_EQ(led_modi[18], 0x8001) << "not a function-key LED";
  EXPECT_EQ(ext.CountFrames({0x02, 0x07, 0x01, 0xff, 0xfe, 0x04, 0x01}), 1u);
  EXPECT_EQ(UserEvent(kMsc, 1, (0xff << 16) | (4 << 8) | 1), 0);
  for (int pos = 0; pos < 19; pos++) EXPECT_EQ(led_modi[pos], 0xFF01) << "position " << pos;

  orvikkbd_ioctl_data d;
  std::memset(&d, 0, sizeof(d));
  d.device = "mb";
  int b[5] = {255, 128, 64, 32, 0};
  std::memcpy(d.brightness, b, sizeof(b));
  EXPECT_EQ(hostk_devnode_ioctl("kest", "keyboards", ORVIKKBD_IOC_SET_BRIGHTNESS, &d), 0);
  // The expected values agree with b * 100 / 256 rounded down: 255 gives 99, 128 gives 50 and 32
  // gives 12. The results start at index 1, so element 0 is not compared.
  EXPECT_EQ(std::vector<int>(led_intensities + 1, led_intensities + 6), (std::vector<int>{99, 50, 25, 12, 0}));
  // The extension line still registers. No kernel timer paces the LED
  // sync here: the scanner's DMA callback runs it once a second, and the
  // sync falls due three runs after the handshake.
  EXPECT_EQ(ReadInfo("ttyO1").modules[0].status, 9u);
  // Counted first, so syncs sent during startup are left out. Exactly one more may follow, which
  // shows that the callback does not send a sync on every run.
  size_t syncs = ext.FramesOfType(0x01, 0x02).size();
  Advance(4000);
  EXPECT_EQ(ext.FramesOfType(0x01, 0x02).size(), syncs + 1);
}

TEST_F(KbdrvFrame, MatrixDriverFailureFailsTheLoad) {
  hostk_set_board("kest,am335x-tamir");
  board_ = std::make_unique<kbdemu::MatrixBoard>(true);
  // The first EDMA channel request fails. The error must pass unchanged through kest_kbulvo_init
  // to the result of the load.
  hostk_fail_edma_channel(0, 1);
  EXPECT_EQ(hostk_insmod_kest_kbdrv(), -23);
  EXPECT_TRUE(Logged("kest_kbulvo_init failed with code -23"));
  EXPECT_FALSE(hostk_input_registered(kInput));
  // TearDown checks that the cleanup after the failure released everything.
}

TEST_F(KbdrvFrame, MatrixPortFailureStillLoads) {
  // Armed before the load, because the main keyboard's port registers its input device during it.
  // Unlike a scanner failure this does not fail the load: "mb" stays empty, while extension lines
  // work as usual.
  hostk_fail_input_register(0, 1);
  LoadMatrix(false);
  EXPECT_TRUE(Logged("orvikkbd_create_mainboard_port failed"));
  long r;
  ReadInfo("mb", &r);
  EXPECT_EQ(r, -ENXIO);
  auto &ext = AttachExt(1, "ttyO1");
  StartUp();
  EXPECT_EQ(ext.module(2).address, 2);
  EXPECT_EQ(ReadInfo("ttyO1").modules[0].status, 9u);
}

TEST_F(KbdrvFrame, UnknownBoardRunsTheLedSyncTimer) {
  // With no board set the driver treats the keyboards as serial lines, and a kernel timer paces
  // the LED sync instead of the scanner's DMA callback.
  hostk_set_board(nullptr);
  Load();
  auto &line = AttachMain();
  // Ten seconds is longer than the whole run below, in which exactly one sync is expected.
  line.heartbeat_ns = 10'000'000'000;
  Advance(6000);
  EXPECT_EQ(line.FramesOfType(0x01, 0x02).size(), 1u);
}

}  // namespace
}  // namespace kbdtest
