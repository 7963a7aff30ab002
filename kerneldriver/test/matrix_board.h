// The keypad board of the AM335x phones behind the simulated SoC: the LED
// and column-strobe shift registers on McSPI0, the key matrix rows on GPIO
// bank 1 and the hook switch on GPIO bank 0.
//
// Each 6-byte word shifted out is latched: byte 5 strobes one column,
// bytes 0-4 drive the LED elements. A row pin reads pressed when a pressed
// key sits in the column strobed at that instant. What the LEDs show is
// measured as a person would see it: per position and element, the share
// of time lit and which of the eight 125 ms phases of each second they
// light in, counted from the first word the board received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

namespace kbdemu {

struct LedElementView {
  double duty = 0;                   // lit share of the whole window
  std::array<double, 8> phase{};     // lit share within each 125 ms phase
  uint8_t blink = 0;                 // bit k: visibly lit in phase k (over 0.5 %)
};

struct LedView {
  bool wired = false;                // the case has an LED at this position
  std::array<LedElementView, 2> element;
};

class MatrixBoard {
 public:
  static constexpr int kPositions = 19;

  // Registers with the SoC model and, unless told not to, declares the
  // device-tree nodes of the SoC's timers 1-7.
  explicit MatrixBoard(bool small_case, bool timer_nodes = true);
  ~MatrixBoard();
  MatrixBoard(const MatrixBoard &) = delete;
  MatrixBoard &operator=(const MatrixBoard &) = delete;

  // ---- keys: column 1-7, row 1-7
  void Press(int column, int row) { pressed_.insert({column, row}); }
  void Release(int column, int row) { pressed_.erase({column, row}); }
  void ReleaseAll() { pressed_.clear(); }
  void SetHook(bool off_hook) { hook_ = off_hook; }

  // ---- LEDs
  void StartMeasure();
  LedView Measure(int position) const;
  uint64_t words() const { return words_; }
  // Latched words whose strobe byte had more than one column set.
  uint64_t strobe_faults() const { return strobe_faults_; }
  uint8_t strobe() const { return word_[5]; }
  const std::array<uint8_t, 6> &word() const { return word_; }

  // GPIO bank 1 bits of rows 1-7 (the row pins the data-in register reads).
  static constexpr std::array<uint32_t, 8> kRowBits{0, 1u << 12, 1u << 13, 1u << 14, 1u << 15,
                                                    1u << 28, 1u << 30, 1u << 31};
  static constexpr uint32_t kHookBit = 1u << 6;

 private:
  static void OnBurst(void *ctx, const uint8_t *bytes, size_t n);
  static uint32_t OnDataIn(void *ctx, int bank);
  void Latch();
  int Phase(uint64_t t) const;

  bool small_case_;
  std::set<std::pair<int, int>> pressed_;
  bool hook_ = false;

  std::array<uint8_t, 6> chain_{};   // shift register contents, byte 0 first shifted
  std::array<uint8_t, 6> word_{};    // latched outputs
  uint64_t words_ = 0;
  uint64_t strobe_faults_ = 0;
  bool have_first_ = false;
  uint64_t first_ns_ = 0;
  uint64_t latch_ns_ = 0;

  uint64_t window_start_ = 0;
  std::array<std::array<std::array<uint64_t, 8>, 2>, kPositions> lit_ns_{};
  std::array<uint64_t, 8> phase_ns_{};
};

}  // namespace kbdemu
