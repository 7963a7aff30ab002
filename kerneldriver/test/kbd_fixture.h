// Test fixture: a fresh simulated kernel per test, the keyboard driver
// loaded on a chosen board, lines attached with an emulator on the far
// side. TearDown unloads the driver and checks that nothing leaked and
// that no kernel rule was broken on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostk.h"
#include "hostk_am335x.h"
#include "kbd_emulator.h"
#include "matrix_board.h"
#include "orvikkbd_ioctl.h"

extern "C" {
int hostk_insmod_kest_kbdrv(void);
void hostk_rmmod_kest_kbdrv(void);
// The key-matrix scanner's entry points and state.
void LED_Setmode(int led, int p, int q);
void SetPowersafe(int on);
void LED_Set_Brightness(int a, int b, int c, int d, int e);
extern uint16_t led_modi[19];
extern uint8_t led_intensities[6];
extern int in_powersafe;
extern int have_small_case;
extern uint32_t keybuffer[80][8];
extern int keybuf_windex;
extern int keybuf_rindex;
extern uint8_t PressCounts[64];
extern const uint8_t Keycodetab[64];
}

namespace kbdtest {

constexpr const char *kInput = "Telvaro-keypad";
constexpr int kCatKeyboard = 219;
constexpr int kLevelEdebug = 5;
constexpr unsigned kPwr = 0x16;
constexpr unsigned kMsc = 0x04;
constexpr unsigned kKey = 0x01;

struct Ev {
  unsigned type, code;
  int value;
  bool operator==(const Ev &o) const { return type == o.type && code == o.code && value == o.value; }
};

struct Attached {
  struct serio *port = nullptr;
  std::unique_ptr<kbdemu::Line> line;
};

class KbdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostk_reset();
    hostk_set_board("kest,imx6d-pelka");
    char tmpl[] = "/tmp/kbdfw.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fwdir_ = tmpl;
    hostk_set_firmware_dir(fwdir_.c_str());
  }

  void TearDown() override {
    if (loaded_) Unload();
    for (auto &a : lines_) {
      a.line.reset();
      hostk_serio_remove(a.port);
    }
    lines_.clear();
    EXPECT_EQ(hostk_kmalloc_live(), 0u) << "allocations left after unload";
    EXPECT_EQ(hostk_firmware_live(), 0u) << "firmware left after unload";
    EXPECT_FALSE(hostk_input_registered(kInput));
    // Everything the matrix scanner claims is given back.
    EXPECT_EQ(hostk_iomap_live(), 0u) << "register mappings left";
    EXPECT_EQ(hostk_dma_live(), 0u) << "DMA buffers left";
    EXPECT_EQ(hostk_edma_claimed(), 0u) << "EDMA channels or slots left";
    EXPECT_EQ(hostk_dmtimer_claimed(), 0) << "timer left claimed";
    EXPECT_EQ(hostk_gpio_requested_count(), 0) << "GPIO lines left requested";
    EXPECT_EQ(hostk_of_refs_held(), 0) << "device-tree references left";
    board_.reset();
    for (size_t i = 0; i < hostk_violation_count(); i++) ADD_FAILURE() << "kernel rule broken: " << hostk_violation(i);
    std::string rm = "rm -rf '" + fwdir_ + "'";
    if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "could not remove " << fwdir_;
  }

  void Load() {
    ASSERT_EQ(hostk_insmod_kest_kbdrv(), 0);
    loaded_ = true;
  }
  // A matrix board: the SoC's keypad behind McSPI0 and the GPIO banks.
  void LoadMatrix(bool small_case) {
    hostk_set_board(small_case ? "kest,am335x-tamir" : "kest,am335x-sarno");
    board_ = std::make_unique<kbdemu::MatrixBoard>(small_case);
    Load();
  }
  void Unload() {
    hostk_rmmod_kest_kbdrv();
    loaded_ = false;
  }

  kbdemu::Line &Attach(const char *phys, uint8_t proto, std::vector<kbdemu::ModuleConfig> mods) {
    Attached a;
    a.port = hostk_serio_add(0x02, proto, phys, "serial");
    // The emulator must be listening before the first reset goes out; the
    // reset is queued work, so attaching first and running work later is fine.
    a.line = std::make_unique<kbdemu::Line>(a.port, std::move(mods));
    lines_.push_back(std::move(a));
    hostk_run_work();
    return *lines_.back().line;
  }
  kbdemu::Line &AttachMain() { return Attach("ttymxc1", 0x40, kbdemu::Line::MainKeyboard()); }
  kbdemu::Line &AttachExt(int n, const char *phys = "ttymxc2") {
    return Attach(phys, 0x41, kbdemu::Line::ExtensionChain(n));
  }
  struct serio *PortOf(const kbdemu::Line &l) {
    for (auto &a : lines_)
      if (a.line.get() == &l) return a.port;
    return nullptr;
  }
  void Detach(kbdemu::Line &l) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->line.get() == &l) {
        it->line.reset();
        hostk_serio_remove(it->port);
        lines_.erase(it);
        return;
      }
    }
    FAIL() << "no such line";
  }

  void Advance(uint64_t ms) { hostk_advance_ms(ms); }

  void WriteFirmware(const std::vector<uint8_t> &image) {
    std::ofstream f(fwdir_ + "/keymodfw.bin", std::ios::binary);
    f.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  static std::vector<uint8_t> MakeImage(size_t size, std::array<uint8_t, 4> version) {
    std::vector<uint8_t> img(size);
    for (size_t i = 0; i < size; i++) img[i] = static_cast<uint8_t>(i * 7 + 3);
    std::copy(version.begin(), version.end(), img.begin() + 144);
    return img;
  }

  // ioctl helpers
  long Ioctl(unsigned cmd, const char *dev, orvikkbd_ioctl_data *d) {
    std::memset(d, 0, sizeof(*d));
    d->device = dev;
    return hostk_devnode_ioctl("kest", "keyboards", cmd, d);
  }
  orvikkbd_ioctl_data ReadInfo(const char *dev, long *ret = nullptr) {
    orvikkbd_ioctl_data d;
    long r = Ioctl(ORVIKKBD_IOC_READ_MODINFO, dev, &d);
    if (ret) *ret = r;
    return d;
  }

  std::string Proc() {
    char *t = hostk_proc_read("kest", "keyboards");
    std::string s = t ? t : "<missing>";
    std::free(t);
    return s;
  }

  // Events the input core passes on (EV_SYN left out).
  std::vector<Ev> Events(bool passed_only = true) {
    std::vector<Ev> v;
    for (size_t i = 0; i < hostk_input_event_count(); i++) {
      auto *e = hostk_input_event_get(i);
      if (e->type == 0) continue;
      if (passed_only && !e->passed) continue;
      v.push_back({e->type, e->code, e->value});
    }
    return v;
  }
  bool Logged(const std::string &text, size_t from = 0) { return hostk_log_find(text.c_str(), from) >= 0; }

  int UserEvent(unsigned type, unsigned code, int value) {
    int r = 12345;
    int d = hostk_input_write(kInput, type, code, value, &r);
    return d == 0 ? r : 1000 + d;
  }

  // Runs the start-up of every attached line: reset, sync ack, setup after
  // 2 s, handshake.
  void StartUp() { Advance(3000); }

  std::string fwdir_;
  bool loaded_ = false;
  std::unique_ptr<kbdemu::MatrixBoard> board_;
  std::vector<Attached> lines_;
};

inline std::ostream &operator<<(std::ostream &o, const Ev &e) {
  return o << "{" << e.type << "," << e.code << "," << e.value << "}";
}

}  // namespace kbdtest
