/*
 * Plays the keyboard end of a serial line against the driver. Bytes from the driver enter through
 * Sink, OnByte cuts them into frames and records them, and OnFrame answers them or, in boot-loader
 * mode, passes them to BootLoaderFrame. Most replies wait in an outbox ordered by virtual time
 * until a host action delivers them to the port. The fresh, set-up and boot-loader flags decide
 * which requests get an answer, and a good download leads back through Boot to a new handshake.
 */
#include "kbd_emulator.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

namespace kbdemu {

std::string Hex(const Bytes &b) {
  std::string s;
  // Room for a comma, two hex digits and the terminator; bytes 1 and 171 come out as "01,AB".
  char buf[4];
  for (size_t i = 0; i < b.size(); i++) {
    std::snprintf(buf, sizeof(buf), i ? ",%02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

std::vector<ModuleConfig> Line::MainKeyboard() {
  ModuleConfig m;
  m.address = 1;
  m.hw_type = 0x80;
  m.serial = "MAINKBD-000000000000000001";
  return {m};
}

// Values differ per module so that mixed-up replies show: a count of 2 gives addresses 2 and 3,
// revisions 10 and 11, power 0 and 1. The serial is 7 characters plus 19 digits, 26 in all.
std::vector<ModuleConfig> Line::ExtensionChain(int count) {
  std::vector<ModuleConfig> v;
  for (int i = 0; i < count; i++) {
    ModuleConfig m;
    m.address = 2 + i;
    m.hw_type = 0x81;
    m.hw_rev = static_cast<uint8_t>(10 + i);
    m.power = static_cast<uint8_t>(i % 2);
    char sn[32];
    std::snprintf(sn, sizeof(sn), "EXTMOD-%019d", 100 + i);
    m.serial = sn;
    v.push_back(m);
  }
  return v;
}

Line::Line(struct serio *port, std::vector<ModuleConfig> modules)
    : port_(port), modules_(std::move(modules)) {
  for (auto &m : modules_) {
    // The serial reply copies exactly 26 characters, so shorter serials are padded and longer ones
    // cut here.
    m.serial.resize(26, ' ');
  }
  hostk_serio_set_peer(port_, &Line::Sink, this);
}

// Scheduled actions hold raw pointers to this object and to hb_ctx_, so both sets must be
// cancelled before it goes away.
Line::~Line() {
  hostk_cancel_actions(this);
  hostk_cancel_actions(&hb_ctx_);
}

void Line::Heartbeat(void *ctx) {
  auto *self = static_cast<HbCtx *>(ctx)->line;
  if (self->answer && self->set_up_ && !self->in_bootloader_) {
    for (auto &m : self->modules_) {
      auto a = static_cast<uint8_t>(m.address);
      if (m.hw_type == 0x80)
        self->SendNow({0x04, 0x06, 0x02, a, 100, 0});
      else
        self->SendNow({0x01, 0x05, 0x0c, a, m.power});
    }
  }
  // Schedules itself again even when nothing was sent, so reports resume once a silent or
  // rebooting line is set up again.
  hostk_at(hostk_now_ns() + self->heartbeat_ns, &Line::Heartbeat, &self->hb_ctx_);
}

// The sequence number keeps messages due at the same time in the order they were queued, and keeps
// their keys distinct. Each message gets one action.
void Line::SendAt(uint64_t when_ns, Bytes bytes) {
  outbox_.emplace(std::make_pair(when_ns, ++outbox_seq_), std::move(bytes));
  hostk_at(when_ns, &Line::Deliver, this);
}

void Line::Deliver(void *ctx) {
  auto *self = static_cast<Line *>(ctx);
  if (self->outbox_.empty()) return;
  // Takes the earliest entry, not one tied to this action; that works because entries and actions
  // are added and cancelled together.
  auto it = self->outbox_.begin();
  Bytes b = std::move(it->second);
  self->outbox_.erase(it);
  self->SendNow(b);
}

void Line::SendNow(const Bytes &bytes) {
  hostk_serio_rx(port_, bytes.data(), bytes.size());
}

// The second byte is the length of the whole frame, and bit 0x80 of the fifth tells press (0x81)
// from release (0x01).
void Line::Key(int addr, bool pressed, uint8_t k) {
  Send({0x03, 0x06, 0x01, static_cast<uint8_t>(addr), static_cast<uint8_t>(pressed ? 0x81 : 0x01), k});
}

void Line::Hook(int addr, bool pressed) {
  Send({0x03, 0x05, 0x03, static_cast<uint8_t>(addr), static_cast<uint8_t>(pressed ? 0x81 : 0x01)});
}

void Line::Motion(int addr, bool left, bool right) {
  Send({0x04, 0x06, 0x01, static_cast<uint8_t>(addr), static_cast<uint8_t>(left), static_cast<uint8_t>(right)});
}

void Line::Brightness(int addr, uint16_t value) {
  // Low byte first: 300 is sent as 2C 01.
  Send({0x04, 0x06, 0x02, static_cast<uint8_t>(addr), static_cast<uint8_t>(value & 0xff),
        static_cast<uint8_t>(value >> 8)});
}

void Line::Power(int addr, uint8_t p) {
  Send({0x01, 0x05, 0x0c, static_cast<uint8_t>(addr), p});
}

// The heartbeat is scheduled under hb_ctx_, so it keeps running.
void Line::CancelPending() {
  hostk_cancel_actions(this);
  outbox_.clear();
}

void Line::Reboot() {
  set_up_ = false;
  Boot();
}

// fresh_ is set even if no acknowledge goes out, so a later sync from the driver can still be
// answered.
void Line::Boot() {
  fresh_ = true;
  if (answer && ack_on_boot) SendAt(hostk_now_ns() + boot_delay_ns, {0x01, 0x03, 0x81});
}

ModuleConfig *Line::Find(int addr) {
  for (auto &m : modules_)
    if (m.address == addr) return &m;
  return nullptr;
}

// Throws for an unknown address, where Find returns null.
const ModuleConfig &Line::module(int addr) const {
  for (auto &m : modules_)
    if (m.address == addr) return m;
  throw std::out_of_range("no such module");
}

const Led &Line::led(int addr, int n) const {
  static const Led none;
  auto it = leds_.find(addr);
  // An unknown address or number reads as an LED never set, so tests may ask before the driver has
  // sent anything.
  if (it == leds_.end() || n < 0 || n >= 64) return none;
  return it->second[n];
}

// The subtype is the third byte; a negative one matches any frame of the type, including those too
// short to have one.
std::vector<Frame> Line::FramesOfType(uint8_t type, int subtype) const {
  std::vector<Frame> out;
  for (auto &f : frames_)
    if (!f.bytes.empty() && f.bytes[0] == type &&
        (subtype < 0 || (f.bytes.size() > 2 && f.bytes[2] == subtype)))
      out.push_back(f);
  return out;
}

size_t Line::CountFrames(const Bytes &prefix) const {
  return std::count_if(frames_.begin(), frames_.end(), [&](const Frame &f) {
    return f.bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), f.bytes.begin());
  });
}

void Line::Sink(void *ctx, uint8_t byte) { static_cast<Line *>(ctx)->OnByte(byte); }

void Line::OnByte(uint8_t b) {
  raw_.push_back(b);
  if (assembling_.empty()) frame_start_ns_ = hostk_now_ns();
  assembling_.push_back(b);
  if (assembling_.size() < 2) return;
  // The second byte counts the whole frame. A full 128-byte chunk makes a frame of 131 (0x83), so
  // type 0x83 needs all eight bits; for other types the top bit is masked off, and 0x84 means 4.
  size_t len = assembling_[0] == 0x83 ? assembling_[1] : (assembling_[1] & 0x7f);
  // A length of 0 or 1 is taken as 2, since two bytes have already been read.
  if (len < 2) len = 2;
  if (assembling_.size() < len) return;
  Bytes f;
  // The swap empties the assembly buffer, so the next byte starts a new frame.
  f.swap(assembling_);
  frames_.push_back({frame_start_ns_, f});
  OnFrame(f);
}


void Line::OnFrame(const Bytes &f) {
  // A dead line ignores the frame, but OnByte has already recorded it for the tests.
  if (!answer) return;
  if (in_bootloader_) {
    BootLoaderFrame(f);
    return;
  }
  auto u = [](int v) { return static_cast<uint8_t>(v); };
  if (f[0] == 0x01 && f.size() >= 4) {
    const int a = f[3];
    ModuleConfig *m = Find(a);
    switch (f[2]) {
      case 0x09:  // reset all
        set_up_ = false;
        Boot();
        return;
      case 0x02:  // sync
        // Syncs are acknowledged only between a boot and the setup that follows.
        if (fresh_ && !set_up_) Send({0x01, 0x03, 0x81});
        return;
      case 0x01: {  // setup: every module of the line announces
        set_up_ = true;
        fresh_ = false;
        // Started once per line, since the action renews itself; a second start would double the
        // reports.
        if (heartbeat_ns && !hb_running_) {
          hb_running_ = true;
          hostk_at(hostk_now_ns() + heartbeat_ns, &Line::Heartbeat, &hb_ctx_);
        }
        uint64_t t = hostk_now_ns() + reply_delay_ns;
        // Announcements are spaced by the reply delay: at 1 ms, three modules answer after 1, 2
        // and 3 ms.
        for (auto &mod : modules_) {
          SendAt(t, {0x01, 0x04, 0x02, u(mod.address)});
          t += reply_delay_ns;
        }
        return;
      }
      case 0x03:
        // Here and in the queries below, an address no module has gets silence.
        if (m) Send({0x01, 0x08, 0x03, u(a), m->fw[0], m->fw[1], m->fw[2], m->fw[3]});
        return;
      case 0x04:
        if (m) Send({0x01, 0x06, 0x04, u(a), m->hw_rev, m->hw_type});
        return;
      case 0x17:
        if (m) Send({0x01, 0x07, 0x17, u(a), m->prox[0], m->prox[1], m->prox[2]});
        return;
      case 0x08:
        if (m) Send({0x01, 0x08, 0x08, u(a), m->bl[0], m->bl[1], m->bl[2], m->bl[3]});
        return;
      case 0x0a:
        if (m) {
          // 0x1e is 30: four header bytes and 26 of serial.
          Bytes r{0x01, 0x1e, 0x0a, u(a)};
          r.insert(r.end(), m->serial.begin(), m->serial.begin() + 26);
          Send(r);
        }
        return;
      case 0x0c:
        if (m) Send({0x01, 0x05, 0x0c, u(a), m->power});
        return;
      case 0xff:  // into the boot loaders
        // Only the broadcast address enters the boot loader; each module then reports with its own
        // FF.
        if (f[3] == 0xff) {
          in_bootloader_ = true;
          downloading_ = false;
          if (bootloader_answers) {
            uint64_t t = hostk_now_ns() + reply_delay_ns;
            for (size_t i = 0; i < modules_.size(); i++, t += reply_delay_ns) SendAt(t, {0xff});
          }
        }
        return;
      default:
        return;
    }
  }
  if (f[0] == 0x02 && f.size() == 7 && f[1] == 0x07 && f[2] == 0x01) {
    for (auto &mod : modules_) {
      if (f[3] != 0xff && f[3] != mod.address) continue;
      auto &leds = leds_[mod.address];
      auto setn = [&](int n) { leds[n] = Led{f[5], f[6], true}; };
      // 0xfe sets LEDs 1 to 15 and 0xff sets 1 to 63, both leaving 0 alone; other values set one
      // LED if below 64 and are ignored otherwise.
      if (f[4] == 0xfe) {
        for (int n = 1; n <= 15; n++) setn(n);
      } else if (f[4] == 0xff) {
        for (int n = 1; n < 64; n++) setn(n);
      } else if (f[4] < 64) {
        setn(f[4]);
      }
    }
  }
}

// Follows a download from start (0x81) through chunks (0x83) to end (0x82). Errors are collected
// as text, and one bad step spoils the download until a new start message.
void Line::BootLoaderFrame(const Bytes &f) {
  if (f.size() == 4 && f[0] == 0x01 && f[2] == 0xff && f[3] == 0xff) {
    // Asked again (our FF was lost): a boot loader says it is ready again.
    downloading_ = false;
    if (bootloader_answers) {
      uint64_t t = hostk_now_ns() + reply_delay_ns;
      for (size_t i = 0; i < modules_.size(); i++, t += reply_delay_ns) SendAt(t, {0xff});
    }
    return;
  }
  if (f[0] == 0x81 && f.size() == 4) {
    // The first module's type stands for the whole line.
    uint8_t want = modules_.empty() ? 0 : modules_[0].hw_type;
    if (f[2] != want) download_errors_.push_back("start message for the wrong module type");
    downloading_ = true;
    offset_ = 0;
    next_chunk_ = 0;
    download_bad_ = f[2] != want;
    return;
  }
  if (f[0] == 0x83 && downloading_) {
    chunks_received_++;
    size_t n = f.size() - 3;
    // The chunk number is one byte and wraps: chunk 256 arrives as 0.
    if (f[2] != (next_chunk_ & 0xff)) {
      download_errors_.push_back("chunk " + std::to_string(f[2]) + " where " +
                                 std::to_string(next_chunk_ & 0xff) + " was due");
      download_bad_ = true;
    }
    // The bounds are tested before the comparison, which would otherwise read past the image.
    if (n == 0 || n > 128 || offset_ + n > image_.size() ||
        !std::equal(f.begin() + 3, f.end(), image_.begin() + static_cast<long>(offset_))) {
      download_errors_.push_back("chunk " + std::to_string(next_chunk_) + " content differs");
      download_bad_ = true;
    }
    offset_ += n;
    next_chunk_++;
    return;
  }
  if (f[0] == 0x82 && f.size() == 2) {
    if (!downloading_) {
      download_errors_.push_back("end message without a download");
      return;
    }
    downloading_ = false;
    if (offset_ != image_.size()) {
      download_errors_.push_back("end after " + std::to_string(offset_) + " of " +
                                 std::to_string(image_.size()) + " bytes");
      download_bad_ = true;
    }
    // The version is read from bytes 144 to 147, so an image needs at least 148 bytes.
    if (download_bad_ || image_.size() < 148) return;  // stays in the boot loader
    // Every module takes the new version, which later firmware queries then report.
    for (auto &m : modules_) std::copy(image_.begin() + 144, image_.begin() + 148, m.fw.begin());
    downloads_ok_++;
    in_bootloader_ = false;
    set_up_ = false;
    Boot();
  }
}

}  // namespace kbdemu
