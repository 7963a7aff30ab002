/*
 * Emulates the board by plugging two callbacks into the simulated SoC: one takes SPI bursts, the
 * other answers GPIO reads. A burst moves through the shift chain and is then latched, and the
 * latched word both selects the column for key reads and feeds the LED timing. Lit time is booked
 * only when the next word arrives, so a measurement needs StartMeasure, then continuing bursts,
 * then Measure.
 */
#include "matrix_board.h"

#include "hostk.h"
#include "hostk_am335x.h"

#include <cstdio>

namespace kbdemu {
namespace {

constexpr uint64_t kPhaseNs = 125'000'000;

// Board wiring of the LED positions: high nibble the shift-register byte,
// low nibble the bit of the first element, the second one bit up.
constexpr std::array<uint8_t, MatrixBoard::kPositions> kWiringFull{
    0x14, 0x12, 0x10, 0x26, 0x24, 0x22, 0x20, 0x36, 0x34, 0x32,
    0x30, 0x46, 0x44, 0x42, 0x40, 0x16, 0x00, 0x02, 0xFF};
// 0xFF marks a position without an LED. An entry such as 0x26 means byte 2, bits 6 and 7.
constexpr std::array<uint8_t, MatrixBoard::kPositions> kWiringSmall{
    0x24, 0x22, 0x20, 0x36, 0x34, 0x32, 0x30, 0x46, 0x44, 0x42,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x26, 0x10, 0x12, 0x14};

}  // namespace

MatrixBoard::MatrixBoard(bool small_case, bool timer_nodes) : small_case_(small_case) {
  static const hostk_am335x_board ops{&MatrixBoard::OnBurst, &MatrixBoard::OnDataIn};
  hostk_am335x_set_board(&ops, this);
  if (!timer_nodes) return;
  hostk_of_add_node("timer", "/ocp/timer@44e31000", 1, 0x44E31000u, 0x400);
  for (int n = 2; n <= 7; n++) {
    char full[48];
    std::snprintf(full, sizeof(full), "/ocp/timer@%08x", HOSTK_AM335X_TIMER(n));
    hostk_of_add_node("timer", full, 1, HOSTK_AM335X_TIMER(n), 0x400);
  }
}

MatrixBoard::~MatrixBoard() { hostk_am335x_set_board(nullptr, nullptr); }

void MatrixBoard::OnBurst(void *ctx, const uint8_t *bytes, size_t n) {
  auto *b = static_cast<MatrixBoard *>(ctx);
  for (size_t i = 0; i < n; i++) {
    // New bytes enter at the end, so after a six-byte burst the first byte sits at index 0 and the
    // strobe at index 5. A shorter burst leaves older bytes in front.
    for (size_t k = 0; k + 1 < b->chain_.size(); k++) b->chain_[k] = b->chain_[k + 1];
    b->chain_.back() = bytes[i];
  }
  b->Latch();
}

uint32_t MatrixBoard::OnDataIn(void *ctx, int bank) {
  auto *b = static_cast<MatrixBoard *>(ctx);
  if (bank == 0) return b->hook_ ? kHookBit : 0;
  uint32_t v = 0;
  for (auto &[c, r] : b->pressed_)
    if (c >= 1 && c <= 7 && r >= 1 && r <= 7 && (b->word_[5] & (1u << (c - 1)))) v |= kRowBits[r];
  return v;
}

int MatrixBoard::Phase(uint64_t t) const {
  return static_cast<int>(((t - first_ns_) / kPhaseNs) % 8);
}

void MatrixBoard::Latch() {
  uint64_t now = hostk_now_ns();
  if (!have_first_) {
    have_first_ = true;
    first_ns_ = now;
    window_start_ = now;
  } else if (now > latch_ns_ && latch_ns_ >= window_start_) {
    // The previous word was shown from its latch until now.
    uint64_t dt = now - latch_ns_;
    // The whole interval goes to the phase it began in: a word latched at 120 ms and held for 10
    // ms counts entirely in phase 0.
    int ph = Phase(latch_ns_);
    phase_ns_[ph] += dt;
    const auto &wiring = small_case_ ? kWiringSmall : kWiringFull;
    for (int p = 0; p < kPositions; p++) {
      if (wiring[p] == 0xFF) continue;
      int byte = wiring[p] >> 4, bit = wiring[p] & 0xF;
      for (int e = 0; e < 2; e++)
        if (word_[byte] & (1u << (bit + e))) lit_ns_[p][e][ph] += dt;
    }
  }
  // Replaced only after the accounting above, which needs the outgoing word and its latch time.
  word_ = chain_;
  latch_ns_ = now;
  words_++;
  uint8_t s = word_[5];
  // Clearing the lowest set bit leaves something only if several were set: 0x06 & 0x05 is 0x04,
  // while 0 and single bits give 0.
  if (s & (s - 1)) strobe_faults_++;
}

void MatrixBoard::StartMeasure() {
  window_start_ = hostk_now_ns();
  // The word now showing stays latched but counts only from the window's start.
  if (have_first_) latch_ns_ = latch_ns_ < window_start_ ? window_start_ : latch_ns_;
  lit_ns_ = {};
  phase_ns_ = {};
}

LedView MatrixBoard::Measure(int position) const {
  LedView v;
  const auto &wiring = small_case_ ? kWiringSmall : kWiringFull;
  if (position < 0 || position >= kPositions) return v;
  v.wired = wiring[position] != 0xFF;
  uint64_t total = 0;
  for (auto t : phase_ns_) total += t;
  for (int e = 0; e < 2; e++) {
    uint64_t lit = 0;
    for (int k = 0; k < 8; k++) {
      lit += lit_ns_[position][e][k];
      v.element[e].phase[k] = phase_ns_[k] ? double(lit_ns_[position][e][k]) / double(phase_ns_[k]) : 0;
      // Lit at all, as a person sees it: more than a stray word or two
      // (the old state shows until the next word after a change).
      if (v.element[e].phase[k] > 0.005) v.element[e].blink |= uint8_t(1u << k);
    }
    v.element[e].duty = total ? double(lit) / double(total) : 0;
  }
  return v;
}

}  // namespace kbdemu
