// Headset-base emulator for the headset driver's two DHSG lines and its
// presence contact, on the host kernel simulation.
//
// Towards the phone it sends frames in the DHSG line code as pulses on the
// active-low input line, with whatever timing a test chooses: exact,
// shifted, jittered, too short, noise between bits, overlapping frames.
// From the phone it records every pulse on the output line and splits them
// into frames, measuring each pulse's start against the cell grid of its
// frame and its length against 625 us.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dhsgemu {

constexpr int kCellUs = 1250;
constexpr int kPulseUs = 625;

// The board's GPIO numbers (-1: the board has no such line).
struct Lines {
  int out = -1;  // dhsg_bus_out, phone to base, active high
  int in = -1;   // ndhsg_bus_in, base to phone, active low
  int hs = -1;   // nheadset_ok, low while a headset is attached
};
Lines LinesOf(const std::string &board);

// One pulse, relative to the frame's start.
struct Pulse {
  int64_t start_us;
  int64_t width_us;
};
// The pulses of an 8-bit code at exact timing; bit 7 (the start pulse) is
// always sent.
std::vector<Pulse> Encode(uint8_t code);

// A frame as measured on the output line.
struct Frame {
  uint64_t start_ns = 0;      // the start pulse's rising edge
  uint64_t end_ns = 0;        // the last pulse's falling edge
  uint64_t idle_before_us = 0;  // since the previous frame's last pulse (0 for the first)
  int code = -1;              // the 8 bits, -1 when a pulse is off every cell
  int max_start_err_us = 0;   // largest |start - cell start|
  int max_width_err_us = 0;   // largest |width - 625|
  size_t npulses = 0;
  // Within tolerance: each pulse within tol_us of its cell and of 625 us,
  // one per cell, the first at cell 0.
  bool Clean(int tol_us = 0) const {
    return code >= 0 && max_start_err_us <= tol_us && max_width_err_us <= tol_us;
  }
  int Command() const { return code < 0 ? -1 : (code & 0x7f); }
};

class Base {
 public:
  // Takes the lines to idle: input high, presence contact open (unplugged).
  explicit Base(Lines lines);
  ~Base();
  Base(const Base &) = delete;
  Base &operator=(const Base &) = delete;

  const Lines &lines() const { return lines_; }

  // Headset on (contact closed, line low) or off, now.
  void Plug(bool attached);

  // Sends the pulses of one frame starting delay_us from now. Frames may
  // overlap: each pulse pulls the line low for its time, and the line is
  // high only when no pulse holds it.
  void Send(const std::vector<Pulse> &pulses, uint64_t delay_us = 0);
  void SendCode(uint8_t code, uint64_t delay_us = 0) { Send(Encode(code), delay_us); }

  // Frames the phone sent so far. A gap of more than gap_us without a
  // pulse ends a frame (within a frame the longest gap is 8.1 ms, between
  // frames there are at least 20 ms).
  std::vector<Frame> Frames(uint64_t gap_us = 12000) const;
  // Every pulse on the output line: rising and falling edge times.
  struct RxPulse {
    uint64_t rise_ns, fall_ns;
  };
  const std::vector<RxPulse> &Pulses() const { return rx_; }
  void ClearPulses() { rx_.clear(); }

 private:
  struct Edge;
  static void OnOut(void *ctx, unsigned int gpio, int level);
  static void OnEdge(void *ctx);
  void Hold(int delta);

  Lines lines_;
  int holders_ = 0;  // pulses holding the input line low now
  std::vector<Edge *> edges_;
  std::vector<RxPulse> rx_;
  bool out_high_ = false;
  uint64_t rise_ns_ = 0;
};

}  // namespace dhsgemu
