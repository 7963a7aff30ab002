/*
 * Plays the base's side of the link pulse by pulse on the virtual clock. Send turns each pulse
 * into two scheduled edges, and OnEdge hands them to Hold, whose count of overlapping pulses sets
 * the input line. In the other direction OnOut records pulses from the output line, and Frames
 * decodes that record afterwards without changing it. Edges and the watch carry pointers to the
 * object's state, so the destructor withdraws both.
 */
#include "dhsg_emulator.h"

#include <algorithm>
#include <cstdlib>

#include "hostk.h"

namespace dhsgemu {

Lines LinesOf(const std::string &board) {
  if (board == "kest,imx6d-pelka") return {36, 32, 168};
  if (board == "kest,am335x-sarno") return {13, 23, 22};
  if (board == "kest,am335x-tamir") return {-1, -1, 22};
  return {};
}

std::vector<Pulse> Encode(uint8_t code) {
  std::vector<Pulse> v;
  // 0x11 becomes 0x91, whose bits 7, 4 and 0 give pulses in cells 0, 3 and 7, starting at 0, 3750
  // and 8750 us.
  code |= 0x80;
  for (int j = 0; j < 8; j++)
    if (code & (0x80 >> j)) v.push_back({int64_t{j} * kCellUs, kPulseUs});
  return v;
}

// One scheduled change of the input line: a pulse's start (+1 holder) or
// end (-1). Owned by the base until it has run.
struct Base::Edge {
  Base *base;
  int delta;
};

Base::Base(Lines lines) : lines_(lines) {
  if (lines_.in >= 0) hostk_gpio_drive(static_cast<unsigned>(lines_.in), 1);
  if (lines_.hs >= 0) hostk_gpio_drive(static_cast<unsigned>(lines_.hs), 1);
  if (lines_.out >= 0) hostk_gpio_watch(static_cast<unsigned>(lines_.out), &Base::OnOut, this);
}

Base::~Base() {
  for (Edge *e : edges_) {
    hostk_cancel_actions(e);
    delete e;
  }
  if (lines_.out >= 0) hostk_gpio_watch(static_cast<unsigned>(lines_.out), nullptr, nullptr);
}

void Base::Plug(bool attached) {
  if (lines_.hs >= 0) hostk_gpio_drive(static_cast<unsigned>(lines_.hs), attached ? 0 : 1);
}

void Base::Hold(int delta) {
  holders_ += delta;
  if (lines_.in >= 0) hostk_gpio_drive(static_cast<unsigned>(lines_.in), holders_ > 0 ? 0 : 1);
}

void Base::OnEdge(void *ctx) {
  Edge *e = static_cast<Edge *>(ctx);
  Base *b = e->base;
  // The edge leaves the list before it is deleted, so the destructor cannot delete it again.
  b->edges_.erase(std::find(b->edges_.begin(), b->edges_.end(), e));
  int d = e->delta;
  delete e;
  b->Hold(d);
}

void Base::Send(const std::vector<Pulse> &pulses, uint64_t delay_us) {
  uint64_t t0 = hostk_now_ns() + delay_us * 1000;
  for (const Pulse &p : pulses) {
    if (p.width_us <= 0) continue;
    uint64_t start = t0 + static_cast<uint64_t>(p.start_us) * 1000;
    for (int d : {+1, -1}) {
      Edge *e = new Edge{this, d};
      edges_.push_back(e);
      hostk_at(d > 0 ? start : start + static_cast<uint64_t>(p.width_us) * 1000, &Base::OnEdge, e);
    }
  }
}

void Base::OnOut(void *ctx, unsigned int, int level) {
  Base *b = static_cast<Base *>(ctx);
  // Only real changes of level count; a repeated level would otherwise restart the pulse.
  if (level && !b->out_high_) {
    b->out_high_ = true;
    b->rise_ns_ = hostk_now_ns();
  } else if (!level && b->out_high_) {
    b->out_high_ = false;
    b->rx_.push_back({b->rise_ns_, hostk_now_ns()});
  }
}

std::vector<Frame> Base::Frames(uint64_t gap_us) const {
  std::vector<Frame> frames;
  uint64_t prev_end = 0;
  int cells_seen = 0;
  for (const RxPulse &p : rx_) {
    // The gap runs from the last falling edge to this rising edge.
    if (frames.empty() || p.rise_ns - frames.back().end_ns > gap_us * 1000) {
      Frame f;
      f.start_ns = p.rise_ns;
      f.idle_before_us = frames.empty() ? 0 : (p.rise_ns - prev_end) / 1000;
      f.code = 0;
      frames.push_back(f);
      cells_seen = 0;
    }
    Frame &f = frames.back();
    int64_t off = static_cast<int64_t>(p.rise_ns - f.start_ns) / 1000;
    // Rounds to the nearest cell: an offset of 1300 us gives (1300 + 625) / 1250 = 1, with a start
    // error of 50 us.
    int cell = static_cast<int>((off + kCellUs / 2) / kCellUs);
    int start_err = static_cast<int>(std::llabs(off - int64_t{cell} * kCellUs));
    int width_err = static_cast<int>(std::llabs(static_cast<int64_t>(p.fall_ns - p.rise_ns) / 1000 - kPulseUs));
    f.max_start_err_us = std::max(f.max_start_err_us, start_err);
    f.max_width_err_us = std::max(f.max_width_err_us, width_err);
    // A pulse beyond cell 7 or a second one in the same cell spoils the frame, and later pulses
    // leave the code at -1.
    if (cell > 7 || (cells_seen & (1 << cell)))
      f.code = -1;
    else if (f.code >= 0)
      f.code |= 0x80 >> cell;
    // The cap keeps the shift within an int when a long run of pulses goes far past cell 7.
    cells_seen |= 1 << std::min(cell, 30);
    f.end_ns = p.fall_ns;
    f.npulses++;
    prev_end = p.fall_ns;
  }
  return frames;
}

}  // namespace dhsgemu
