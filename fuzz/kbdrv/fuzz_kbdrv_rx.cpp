// Garbage on a keyboard line must never crash the driver, break a kernel
// rule (sleeping in atomic context, leaks, ...) or leave the line stuck.
//
// Input: byte 0 selects the setting (bit 0: extension line with three
// modules instead of the main keyboard; bit 1: a firmware image with a
// newer version is held, so updates run too). Then records of
// [pause in ms][count][count bytes] delivered after the line started up.
//
// After the garbage the emulated modules must get the line back to
// registered (status 9) within two minutes, a key must come through, and
// unloading must leave nothing behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostk.h"
#include "kbd_emulator.h"
#include "orvikkbd_ioctl.h"

extern "C" int hostk_insmod_kest_kbdrv(void);
extern "C" void hostk_rmmod_kest_kbdrv(void);

namespace {

std::string g_fwdir;
std::vector<uint8_t> g_image;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fuzz_kbdrv_rx: %s\n", what);
  for (size_t i = 0; i < hostk_violation_count(); i++) std::fprintf(stderr, "  %s\n", hostk_violation(i));
  std::abort();
}

uint32_t Status(const char *dev, uint32_t *count) {
  orvikkbd_ioctl_data d;
  std::memset(&d, 0, sizeof(d));
  d.device = dev;
  if (hostk_devnode_ioctl("kest", "keyboards", ORVIKKBD_IOC_READ_MODINFO, &d) != 0) Fail("read ioctl failed");
  *count = d.count;
  return d.modules[0].status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/fuzz_kbdrv.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_fwdir = tmpl;
  g_image.resize(400);
  for (size_t i = 0; i < g_image.size(); i++) g_image[i] = static_cast<uint8_t>(i * 13 + 1);
  const uint8_t version[4] = {9, 9, 'z', 99};
  std::memcpy(&g_image[144], version, 4);
  std::ofstream(g_fwdir + "/keymodfw.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(g_image.data()), static_cast<std::streamsize>(g_image.size()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool ext = data[0] & 1;
  const bool with_image = data[0] & 2;

  hostk_reset();
  hostk_set_board("kest,imx6d-pelka");
  hostk_set_firmware_dir(with_image ? g_fwdir.c_str() : nullptr);
  hostk_log_set_level(219, 5);  // format every line: the dumps see the garbage too
  if (hostk_insmod_kest_kbdrv() != 0) Fail("load failed");

  const char *phys = ext ? "ttymxc2" : "ttymxc1";
  struct serio *port = hostk_serio_add(0x02, ext ? 0x41 : 0x40, phys, "serial");
  {
    auto line = std::make_unique<kbdemu::Line>(
        port, ext ? kbdemu::Line::ExtensionChain(3) : kbdemu::Line::MainKeyboard());
    line->heartbeat_ns = 10'000'000'000ULL;
    line->ExpectImage(g_image);
    hostk_advance_ms(with_image ? 20000 : 3000);

    size_t i = 1;
    while (i + 2 <= size) {
      uint64_t pause = data[i];
      size_t n = data[i + 1];
      i += 2;
      if (n > size - i) n = size - i;
      hostk_advance_ms(pause);
      hostk_serio_rx(port, data + i, n);
      i += n;
    }

    // Back to registered within two minutes of quiet, and staying so. The
    // garbage may carry a firmware version unlike the image's; the handshake
    // then ends in an update, and the record reads 9 for the 3 s the driver
    // waits before it sends the line to the boot loaders, while it ignores
    // every message. Five polls in a row (4 s) outlast that wait.
    bool up = false;
    int streak = 0;
    for (int s = 0; s < 120 && !up; s++) {
      hostk_advance_ms(1000);
      uint32_t count = 0;
      streak = Status(phys, &count) == 9 && count == (ext ? 3u : 1u) ? streak + 1 : 0;
      up = streak >= 5;
    }
    if (!up) Fail("line did not come back after the garbage");

    size_t before = hostk_input_event_count();
    line->SendNow({0x03, 0x06, 0x01, static_cast<uint8_t>(ext ? 2 : 1), 0x81, 0x81});
    bool key = false;
    for (size_t e = before; e < hostk_input_event_count(); e++) {
      auto *ev = hostk_input_event_get(e);
      key |= ev->type == 1 && ev->code == (ext ? 0x20fu : 0x200u) && ev->value == 1;
    }
    if (!key) Fail("no key event after recovery");
  }
  hostk_rmmod_kest_kbdrv();
  hostk_serio_remove(port);
  if (hostk_kmalloc_live() != 0) Fail("allocations left after unload");
  if (hostk_firmware_live() != 0) Fail("firmware left after unload");
  if (hostk_violation_count() != 0) Fail("kernel rule broken");
  return 0;
}
