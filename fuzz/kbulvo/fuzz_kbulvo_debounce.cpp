// Random sample streams for the key-matrix debouncer. The harness plays
// the DMA callback: it fills the sample ring (80 entries, the newest
// overwriting the last one while the ring is full) and then runs the scan
// work, over and over. Invariants on what the driver reports:
//  - per key, make and break alternate, starting with a make;
//  - every report is a change the debouncing rules call for: the events
//    equal those of a model of the rules run over the same entries the
//    scan found in the ring (so at most one report per change);
//  - the counters stay in range and the scan empties the ring.
//
// Input: records of [n][n entries of 8 bytes], n = byte % 100 + 1 entries
// pushed before each scan. Entry bytes: hook (bit 0), then columns 1-7
// (bit r-1: row r pressed).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "hostk.h"
#include "hostk_am335x.h"
#include "matrix_board.h"

struct work_struct;
extern "C" {
int hostk_insmod_kest_kbdrv(void);
void kest_kbulvo_scan(struct work_struct *work);
extern uint32_t keybuffer[80][8];
extern int keybuf_windex;
extern int keybuf_rindex;
extern uint8_t PressCounts[64];
extern const uint8_t Keycodetab[64];
}

namespace {

constexpr uint32_t kRowMasks[8] = {0x40, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000000, 0x40000000, 0x80000000};
std::unique_ptr<kbdemu::MatrixBoard> g_board;

[[noreturn]] void Fail(const char *what, int key = -1) {
  std::fprintf(stderr, "fuzz_kbulvo_debounce: %s (key index %d)\n", what, key);
  for (size_t i = 0; i < hostk_violation_count(); i++) std::fprintf(stderr, "  %s\n", hostk_violation(i));
  std::abort();
}

// The debouncing rules: hook 16 pressed entries to make, 24 released to
// break (counter 0-40); a matrix key two equal entries (counter 0-4).
struct Model {
  std::array<int, 64> count{};
  std::array<bool, 64> made{};
  std::vector<std::pair<int, int>> reports;  // key index (8c + r), make

  void Counter(int idx, int key, bool pressed, int max, int make_at, int break_at) {
    int &n = count[idx];
    if (pressed) {
      if (n == make_at) {
        reports.push_back({key, 1});
        n = max;
      } else if (n < max) {
        n++;
      }
    } else {
      if (n == break_at) {
        reports.push_back({key, 0});
        n = 0;
      } else if (n > 0) {
        n--;
      }
    }
  }
  void Entry(const uint32_t *e) {
    Counter(0, 1, e[0] & kRowMasks[0], 40, 15, 17);
    for (int c = 1; c <= 7; c++)
      for (int r = 1; r <= 7; r++) Counter(8 * c + r - 1, 8 * c + r, e[c] & kRowMasks[r], 4, 1, 3);
  }
};

unsigned CodeOf(int key) {
  unsigned number = Keycodetab[key];
  if (number == 0x7F) number = 0x43;  // full-size board
  return number >= 129 && number <= 143 ? 0x200 + number - 129 : number;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostk_reset();
  hostk_set_board("kest,am335x-sarno");
  g_board = std::make_unique<kbdemu::MatrixBoard>(false);
  if (hostk_insmod_kest_kbdrv() != 0) Fail("load failed");
  hostk_run_work();
  // Virtual time stands still from here on: no DMA event runs, the
  // harness is the only writer of the ring.
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Model model;
  std::array<int, 64> state{};  // per key: 0 released, 1 made (driver reports)
  std::memset(PressCounts, 0, 64);
  keybuf_windex = keybuf_rindex = 0;
  hostk_input_clear_events();
  hostk_log_clear();  // the debug line of every report would pile up

  size_t pos = 0;
  while (pos < size) {
    int n = data[pos++] % 100 + 1;
    for (int i = 0; i < n && pos + 8 <= size; i++, pos += 8) {
      uint32_t *e = keybuffer[keybuf_windex];
      e[0] = (data[pos] & 1) ? 0x40 : 0;
      for (int c = 1; c <= 7; c++) {
        e[c] = 0;
        for (int r = 1; r <= 7; r++)
          if (data[pos + c] & (1u << (r - 1))) e[c] |= kRowMasks[r];
      }
      int next = (keybuf_windex + 1) % 80;
      if (next != keybuf_rindex) keybuf_windex = next;
    }
    // What the scan will find: the entries from the read index on.
    for (int r = keybuf_rindex; r != keybuf_windex; r = (r + 1) % 80) model.Entry(keybuffer[r]);
    size_t before = hostk_input_event_count();
    kest_kbulvo_scan(nullptr);
    if (keybuf_rindex != keybuf_windex) Fail("scan left entries in the ring");
    std::vector<std::pair<unsigned, int>> got;
    for (size_t i = before; i < hostk_input_event_count(); i++) {
      auto *ev = hostk_input_event_get(i);
      if (ev->type == 1) got.push_back({ev->code, ev->value});
    }
    // Equal to the rules' reports, one by one; then, with the keys known,
    // make and break must alternate per key.
    std::vector<std::pair<unsigned, int>> want;
    for (auto &[key, make] : model.reports) want.push_back({CodeOf(key), make});
    if (got != want) Fail("reports differ from the debouncing rules");
    for (auto &[key, make] : model.reports) {
      if (state[key] == make) Fail("make and break do not alternate", key);
      state[key] = make;
    }
    model.reports.clear();
    if (PressCounts[0] > 40) Fail("hook counter out of range", 0);
    for (int i = 1; i < 64; i++)
      if (PressCounts[i] > 4) Fail("key counter out of range", i);
  }
  if (hostk_violation_count()) Fail("kernel rule broken");
  return 0;
}
