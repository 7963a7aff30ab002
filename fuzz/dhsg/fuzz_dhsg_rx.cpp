// Random pulses on the headset driver's input line must never crash it,
// break a kernel rule, put the receiver in a state it does not have, or
// yield a code that the base could not have sent within the line code's
// tolerance; afterwards a clean frame must decode, and unloading must leave
// nothing behind.
//
// Input: byte 0 selects the setting (bit 0: headset attached; bit 1: the
// microsecond clock wraps soon after the start, bits 2-7 say how soon).
// Then records of three bytes, one pulse each: the gap since the previous
// pulse ended (14 bits, microseconds) and the pulse's length (5 us units).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dhsg_emulator.h"
#include "dhsg_probe.h"
#include "hostk.h"

namespace {

constexpr uint64_t kUs = 1000;

[[noreturn]] void Fail(const char *what, long long a = 0) {
  std::fprintf(stderr, "fuzz_dhsg_rx: %s (%lld)\n", what, a);
  for (size_t i = 0; i < hostk_violation_count(); i++) std::fprintf(stderr, "  %s\n", hostk_violation(i));
  std::abort();
}

struct Sent {
  uint64_t start_ns, width_us;
};

// A frame the base could have sent: its pulses start one or more whole
// cells after the previous one, each within 312 us, inside the 8 cells,
// and each lasts past the pulse check 208 us after its start.
int CodeOf(const std::vector<Sent> &frame) {
  int pos = 7, code = 0;
  for (size_t i = 0; i < frame.size(); i++) {
    if (frame[i].width_us < 208) return -1;
    if (i == 0) continue;
    int64_t d = static_cast<int64_t>(frame[i].start_ns - frame[i - 1].start_ns) / 1000;
    int64_t cells = (d + 625) / 1250;
    int64_t dev = d - cells * 1250;
    if (cells < 1 || dev > 312 || dev < -312 || pos - cells < 0) return -1;
    pos -= static_cast<int>(cells);
    code |= 1 << pos;
  }
  return code;
}

void CheckState() {
  int st = dhsg_probe_rx_status();
  if (st != 0 && st != 1 && st != 3) Fail("rx status", st);
  int n = dhsg_probe_rx_bitcnt();
  if (n < 0 || n > 8) Fail("edge count beyond the table", n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool attached = data[0] & 1;
  hostk_reset();
  hostk_set_board("kest,imx6d-pelka");
  hostk_log_set_level(130, 5);  // format every line
  if (data[0] & 2) hostk_set_wallclock(1766000640 - 1, 1000000 - 100 * static_cast<long>(data[0] >> 2));
  std::vector<Sent> sent;
  {
    dhsgemu::Base base(dhsgemu::LinesOf("kest,imx6d-pelka"));
    base.Plug(attached);
    if (hostk_insmod_kest_dhsg() != 0) Fail("load failed");
    hostk_advance_ns(1100 * 1000 * kUs);
    hostk_input_clear_events();

    uint64_t t = hostk_now_ns() + 1000 * kUs;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      uint64_t gap = ((data[i] | (data[i + 1] << 8)) & 0x3fff) + 1;
      uint64_t width = data[i + 2] * 5u + 1;
      t += gap * kUs;
      sent.push_back({t, width});
      t += width * kUs;
    }
    uint64_t t0 = hostk_now_ns();
    for (const Sent &s : sent) base.Send({{0, static_cast<int64_t>(s.width_us)}}, (s.start_ns - t0) / kUs);
    while (hostk_now_ns() < t + 20000 * kUs) {
      hostk_advance_ns(250 * kUs);
      CheckState();
    }

    for (size_t e = 0; e < hostk_input_event_count(); e++) {
      auto *ev = hostk_input_event_get(e);
      if (ev->type != 1 || ev->value != 1) continue;
      if (!attached) Fail("key event without a headset");
      // The byte check runs 11.25 ms after the frame's first edge.
      uint64_t first = ev->time_ns - 11250 * kUs;
      std::vector<Sent> frame;
      for (const Sent &s : sent)
        if (s.start_ns >= first && s.start_ns < ev->time_ns) frame.push_back(s);
      if (frame.empty() || frame[0].start_ns != first) Fail("key event without a frame start", static_cast<long long>(ev->time_ns));
      int code = CodeOf(frame);
      if (code != 0x22 && code != 0x44) Fail("key event from a frame the base could not send", code);
    }

    // The receiver is not stuck: a clean frame decodes.
    hostk_input_clear_events();
    base.SendCode(0x44);
    hostk_advance_ns(12000 * kUs);
    CheckState();
    bool key = false;
    for (size_t e = 0; e < hostk_input_event_count(); e++) key |= hostk_input_event_get(e)->type == 1;
    if (attached && !key) Fail("no key from a clean frame after the noise");
    hostk_rmmod_kest_dhsg();
  }
  if (hostk_kmalloc_live() != 0) Fail("allocations left after unload");
  if (hostk_violation_count() != 0) Fail("kernel rule broken");
  return 0;
}
