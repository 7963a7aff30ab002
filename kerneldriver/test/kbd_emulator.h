// Far side of one keyboard serial line: the main keyboard (address 1) or a
// chain of up to three extension modules (addresses 2-4), as the driver
// meets them on the wire. Modules answer the registration handshake, send
// key/hook/sensor/power messages on request, acknowledge syncs while
// freshly booted, and run a boot loader that receives a firmware download
// and checks it against the image it expects.
//
// Everything the driver sends is kept as frames with their virtual time so
// tests assert on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostk.h"

namespace kbdemu {

using Bytes = std::vector<uint8_t>;

struct ModuleConfig {
  int address = 1;
  std::array<uint8_t, 4> fw{1, 2, 'a', 7};
  std::array<uint8_t, 4> bl{0, 9, 'b', 3};
  uint8_t hw_rev = 3;
  uint8_t hw_type = 0x80;
  std::array<uint8_t, 3> prox{0x45, 0x01, 0x02};
  std::string serial = "SN-0000000000000000000001";  // padded to 26
  uint8_t power = 1;
};

struct Frame {
  uint64_t time_ns;
  Bytes bytes;
};

struct Led {
  uint8_t p = 0, q = 0;
  bool set = false;
};

class Line {
 public:
  // Main keyboard: one module at address 1. Extension: modules 2..4.
  static std::vector<ModuleConfig> MainKeyboard();
  static std::vector<ModuleConfig> ExtensionChain(int count);

  Line(struct serio *port, std::vector<ModuleConfig> modules);
  ~Line();
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  // ---- behaviour knobs
  uint64_t reply_delay_ns = 1'000'000;   // module answer latency
  uint64_t boot_delay_ns = 50'000'000;   // reset to first sync acknowledge
  bool ack_on_boot = true;               // send 01 03 81 after booting
  bool answer = true;                    // false: a dead line
  bool bootloader_answers = true;        // send FF when asked to enter it
  // A registered module is declared lost after 30 s without a message; a
  // nonzero period makes every module report periodically (brightness from
  // the main keyboard, power state from extension modules).
  uint64_t heartbeat_ns = 0;

  // ---- sending to the driver
  void SendAt(uint64_t when_ns, Bytes bytes);
  void Send(Bytes bytes) { SendAt(hostk_now_ns() + reply_delay_ns, std::move(bytes)); }
  void SendNow(const Bytes &bytes);
  void Key(int addr, bool pressed, uint8_t k);
  void Hook(int addr, bool pressed);
  void Motion(int addr, bool left, bool right);
  void Brightness(int addr, uint16_t value);
  void Power(int addr, uint8_t p);
  // Drops everything scheduled but not yet sent.
  void CancelPending();
  // A module that reboots on its own (watchdog, power glitch).
  void Reboot();

  // ---- the firmware its boot loader expects
  void ExpectImage(Bytes image) { image_ = std::move(image); }

  // ---- what the driver sent
  const std::vector<Frame> &frames() const { return frames_; }
  std::vector<Frame> FramesOfType(uint8_t type, int subtype = -1) const;
  size_t CountFrames(const Bytes &prefix) const;
  void ClearFrames() { frames_.clear(); }
  const std::vector<uint8_t> &raw() const { return raw_; }

  // ---- module state as the emulator sees it
  const ModuleConfig &module(int addr) const;
  const Led &led(int addr, int n) const;
  bool in_bootloader() const { return in_bootloader_; }
  int downloads_completed() const { return downloads_ok_; }
  const std::vector<std::string> &download_errors() const { return download_errors_; }
  size_t chunks_received() const { return chunks_received_; }
  bool set_up() const { return set_up_; }

 private:
  static void Sink(void *ctx, uint8_t byte);
  static void Deliver(void *ctx);
  static void Heartbeat(void *ctx);
  void OnByte(uint8_t b);
  void OnFrame(const Bytes &f);
  void BootLoaderFrame(const Bytes &f);
  void Boot();
  ModuleConfig *Find(int addr);

  struct serio *port_;
  std::vector<ModuleConfig> modules_;
  std::map<int, std::array<Led, 64>> leds_;
  std::multimap<std::pair<uint64_t, uint64_t>, Bytes> outbox_;
  uint64_t outbox_seq_ = 0;
  Bytes assembling_;
  std::vector<Frame> frames_;
  std::vector<uint8_t> raw_;
  uint64_t frame_start_ns_ = 0;

  bool hb_running_ = false;
  struct HbCtx {
    Line *line;
  } hb_ctx_{this};       // identity of the heartbeat's host actions
  bool fresh_ = false;   // booted, not set up yet
  bool set_up_ = false;
  bool in_bootloader_ = false;
  bool downloading_ = false;
  Bytes image_;
  size_t offset_ = 0;
  int next_chunk_ = 0;
  size_t chunks_received_ = 0;
  bool download_bad_ = false;
  int downloads_ok_ = 0;
  std::vector<std::string> download_errors_;
};

std::string Hex(const Bytes &b);

}  // namespace kbdemu
