// Firmware download of the keyboard modules from keymodfw.bin.
#include "kbd_fixture.h"

namespace kbdtest {
namespace {

using kbdemu::Bytes;
using KbdrvFw = KbdTest;

// Drives simulated keyboard lines through firmware updates and checks the frames the driver sends,
// its log and the state it reports. Tests with an image write the file before Load(), and those
// that follow a download hand the same image to the line with ExpectImage(). An update runs from
// the handshake through the boot loader request, a start frame (0x81), numbered chunks (0x83) and
// a stop frame (0x82) to a new registration at status 9.
constexpr std::array<uint8_t, 4> kNewVersion{2, 5, 'c', 11};

// Ticks between two frames (the first may be sent mid-tick).
long Ticks(const kbdemu::Frame &a, const kbdemu::Frame &b) {
  // Adding half a 10 ms tick before the integer division does the rounding: 58 ms gives 63 / 10 =
  // 6, 54 ms gives 59 / 10 = 5. Expects b at or after a.
  return static_cast<long>((b.time_ns - a.time_ns + 5'000'000) / 10'000'000);  // nearest tick
}

TEST_F(KbdrvFw, ExtensionChainIsUpdatedAndRegistersAgain) {
  auto img = MakeImage(300, kNewVersion);
  WriteFirmware(img);
  Load();
  auto &line = AttachExt(3);
  line.ExpectImage(img);
  EXPECT_TRUE(Logged("orvikkbd_load_fwimage(): FW image file keymodfw.bin found, Firmware Version = 2.5c011, codesize = 300 bytes"));
  Advance(20000);

  EXPECT_EQ(line.downloads_completed(), 1);
  // The streamed front() is evaluated only when the check fails, so an empty error list is never
  // dereferenced.
  EXPECT_TRUE(line.download_errors().empty()) << line.download_errors().front();
  const auto &f = line.frames();
  // Returns f.size() for a frame that was not sent. If one of the first three is missing, the
  // ASSERT_LT chain fails before its index is used.
  auto find = [&](const Bytes &prefix, size_t from = 0) {
    for (size_t i = from; i < f.size(); i++)
      if (f[i].bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), f[i].bytes.begin()))
        return i;
    return f.size();
  };
  size_t serial = find({0x01, 0x04, 0x0a, 0x02});
  size_t to_bl = find({0x01, 0x04, 0xff, 0xff});
  size_t start = find({0x81, 0x04, 0x81, 0x00});
  size_t stop = find({0x82, 0x02});
  ASSERT_LT(serial, to_bl);
  ASSERT_LT(to_bl, start);
  ASSERT_LT(start, stop);
  // Version mismatch after the serial number: 300 ticks, then the boot loaders.
  EXPECT_EQ(Ticks(f[serial], f[to_bl]), 300);
  // Start 100 ticks after the boot loader's FF (1 ms after the request).
  EXPECT_EQ(Ticks(f[to_bl], f[start]), 100);
  // 300 bytes make chunks of 128, 128 and 44, so the stop frame is the fourth after the start. A
  // full chunk frame is 3 + 128 = 131 bytes.
  ASSERT_EQ(stop - start, 4u);
  EXPECT_EQ(f[start + 1].bytes.size(), 131u);
  EXPECT_EQ(f[start + 1].bytes[1], 0x83);
  EXPECT_EQ(f[start + 2].bytes[2], 1);
  EXPECT_EQ(f[start + 3].bytes.size(), 3u + 44u);
  // Pacing: estimate 704 µs -> 1 + (0 + 5000)/1000 = 6 ticks; a full chunk
  // 23056 µs -> 1 + (2300 + 8000)/1000 = 11 ticks; 47 bytes 8272 µs -> 9.
  EXPECT_EQ(Ticks(f[start], f[start + 1]), 6);
  // The gap depends on the frame just sent, at 176 µs per byte: 4 bytes are 704 µs, 131 are 23056
  // µs, 47 are 8272 µs.
  EXPECT_EQ(Ticks(f[start + 1], f[start + 2]), 11);
  EXPECT_EQ(Ticks(f[start + 2], f[start + 3]), 11);
  EXPECT_EQ(Ticks(f[start + 3], f[stop]), 9);
  EXPECT_TRUE(Logged("tx_timreq = 23056"));
  EXPECT_TRUE(Logged("orvikkbd_exec_update: FW chunk # 3 sent"));
  EXPECT_TRUE(Logged("orvikkbd_exec_update: FW update STOP msg sent"));
  EXPECT_TRUE(Logged("orvikkbd_start_update: FW Update started on ttymx"));

  // The modules come back with the image's version and no second update.
  auto d = ReadInfo("ttymxc2");
  ASSERT_EQ(d.count, 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(d.modules[i].status, 9u);
    EXPECT_EQ(0, std::memcmp(d.modules[i].fw_version, kNewVersion.data(), 4));
  }
  // One request and one download serve all three modules; a second request would mean that the new
  // version was not recognised after the restart.
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0xff, 0xff}), 1u);
  EXPECT_NE(Proc().find("Keyboard FW file found, Version = 2.5c011, codesize = 300 bytes"), std::string::npos);
}

TEST_F(KbdrvFw, MainKeyboardUpdateUsesItsStartType) {
  auto img = MakeImage(256, kNewVersion);  // a multiple of 128
  WriteFirmware(img);
  Load();
  auto &line = AttachMain();
  line.ExpectImage(img);
  Advance(20000);
  EXPECT_EQ(line.downloads_completed(), 1);
  // The third byte selects the target: 0x80 here, 0x81 for the extension chain.
  EXPECT_EQ(line.CountFrames({0x81, 0x04, 0x80, 0x00}), 1u);
  // Two full chunks and directly the end: no empty chunk.
  auto chunks = line.FramesOfType(0x83);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].bytes.size(), 131u);
  EXPECT_EQ(line.CountFrames({0x82, 0x02}), 1u);
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

TEST_F(KbdrvFw, ChunkNumberWrapsWhileTheOffsetKeepsCounting) {
  auto img = MakeImage(257 * 128 + 5, kNewVersion);
  WriteFirmware(img);
  Load();
  auto &line = AttachMain();
  line.ExpectImage(img);
  // 258 chunks at 11 ticks each take about 28 s, and the first goes out only about 6 s after the
  // start, so 20 s would end mid-download.
  Advance(40000);
  auto chunks = line.FramesOfType(0x83);
  ASSERT_EQ(chunks.size(), 258u);
  EXPECT_EQ(chunks[255].bytes[2], 255);
  EXPECT_EQ(chunks[256].bytes[2], 0);
  EXPECT_EQ(chunks[257].bytes[2], 1);
  EXPECT_EQ(chunks[257].bytes.size(), 3u + 5u);
  EXPECT_TRUE(line.download_errors().empty()) << line.download_errors().front();
  EXPECT_EQ(line.downloads_completed(), 1);
}

TEST_F(KbdrvFw, SameVersionIsNotUpdatedEvenIfOtherFieldsDiffer) {
  auto mods = kbdemu::Line::MainKeyboard();
  std::copy(kNewVersion.begin(), kNewVersion.end(), mods[0].fw.begin());
  // Only the boot loader version differs from the defaults here, which must not trigger an update.
  mods[0].bl = {9, 9, 'z', 99};
  WriteFirmware(MakeImage(300, kNewVersion));
  Load();
  auto &line = Attach("ttymxc1", 0x40, mods);
  StartUp();
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0xff, 0xff}), 0u);
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0x0c, 0x01}), 1u);
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

TEST_F(KbdrvFw, WithoutAnImageNothingIsUpdated) {
  Load();
  auto &line = AttachMain();
  EXPECT_TRUE(Logged("orvikkbd_load_fwimage(): FW image file keymodfw.bin not found!"));
  StartUp();
  // With an image loaded this byte starts an update at once; without one it must change nothing.
  line.SendNow({0xff});
  Advance(2000);
  EXPECT_EQ(line.CountFrames({0x01, 0x04, 0xff, 0xff}), 0u);
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
  EXPECT_NE(Proc().find("\n  Keyboard FW file not found!\n"), std::string::npos);
}

TEST_F(KbdrvFw, ImageTooShortForItsVersionIsNotUsed) {
  WriteFirmware(Bytes(100, 0x11));
  Load();
  AttachMain();
  EXPECT_TRUE(Logged("FW image file keymodfw.bin too short (100 bytes)"));
  StartUp();
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 9u);
}

TEST_F(KbdrvFw, ModuleSittingInItsBootLoaderIsUpdatedAtOnce) {
  auto img = MakeImage(300, kNewVersion);
  WriteFirmware(img);
  Load();
  auto &line = AttachMain();
  line.ExpectImage(img);
  line.SendNow({0xff});  // boot loader ready, nothing asked yet
  // No time is advanced before this check, so the usual 300-tick wait must not apply.
  auto bl = line.FramesOfType(0x01, 0xff);
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(ReadInfo("mb").modules[0].status, 0x80u);
}

TEST_F(KbdrvFw, SilentBootLoaderIsAskedEvery500Ticks) {
  auto img = MakeImage(300, kNewVersion);
  WriteFirmware(img);
  Load();
  auto &line = AttachMain();
  line.bootloader_answers = false;
  Advance(6000);  // handshake at ~2.06 s, request at ~5.06 s
  // In 16 s the requests fall at about 5.06, 10.06 and 15.06 s; a fourth would come at about 20 s.
  Advance(10000);
  auto req = line.FramesOfType(0x01, 0xff);
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(Ticks(req[0], req[1]), 500);
  EXPECT_EQ(Ticks(req[1], req[2]), 500);
  EXPECT_EQ(line.FramesOfType(0x81).size(), 0u);
}

TEST_F(KbdrvFw, RequestsDuringTheUpdateAreRefusedButLedsRemembered) {
  // 2000 bytes make 16 chunks, about 1.8 s of sending from about 6.1 s on, so the download is
  // still running at 6.5 s. A 300-byte image would be finished by then.
  auto img = MakeImage(2000, kNewVersion);
  WriteFirmware(img);
  Load();
  auto &line = AttachMain();
  line.ExpectImage(img);
  Advance(6500);  // download running
  ASSERT_GT(line.FramesOfType(0x83).size(), 0u);
  line.ClearFrames();
  // LED id 0x203 is LED 4 of the main keyboard, with p = 4 and q = 2. The call returns -1, but the
  // values must be kept for the check at the end.
  EXPECT_EQ(UserEvent(0x04, 0x01, (0x203 << 16) | (4 << 8) | 2), -1);
  EXPECT_EQ(UserEvent(kPwr, 1, 1), -EBUSY);
  EXPECT_EQ(UserEvent(kPwr, 3, 1), -EBUSY);
  EXPECT_EQ(UserEvent(0x04, 0x03, 1), -1);
  EXPECT_TRUE(Logged("orvikkbd_power_request: Device is Busy (Update)"));
  orvikkbd_ioctl_data d;
  EXPECT_EQ(Ioctl(ORVIKKBD_IOC_RESET_LINE, "mb", &d), 0);  // no reset while updating
  EXPECT_TRUE(line.FramesOfType(0x02).empty());
  EXPECT_TRUE(line.FramesOfType(0x01).empty());
  // Keys from a module are ignored meanwhile (bytes discarded in the download).
  hostk_input_clear_events();
  line.SendNow({0x03, 0x06, 0x01, 0x01, 0x81, 0x81});
  EXPECT_TRUE(Events().empty());
  Advance(20000);
  EXPECT_EQ(line.downloads_completed(), 1);
  // The LED request made during the update is restored after it.
  EXPECT_EQ(line.led(1, 4).p, 4);
  EXPECT_EQ(line.led(1, 4).q, 2);
}

TEST_F(KbdrvFw, DetachDuringTheDownloadLeavesNothingBehind) {
  auto img = MakeImage(3000, kNewVersion);
  WriteFirmware(img);
  Load();
  auto &line = AttachMain();
  line.ExpectImage(img);
  Advance(6500);
  ASSERT_GT(line.FramesOfType(0x83).size(), 0u);
  Detach(line);
  // Runs well past the next chunk's due time, so a timer still armed after the detach would fire
  // here.
  Advance(5000);
  EXPECT_EQ(hostk_firmware_live(), 0u);
  EXPECT_EQ(Proc().find("Nr. of devices"), std::string::npos);
}

}  // namespace
}  // namespace kbdtest
