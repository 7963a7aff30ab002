// dhsgsession: the headset driver kest_dhsg on the host kernel simulation,
// talking to a headset-base emulator over the two modelled DHSG lines and
// the presence contact. Tells, in virtual time, what a person with a logic
// analyser on the lines and an input-event monitor would see:
//
//   headset plugged in     presence line low; the driver's detection reports
//                          SW_MICROPHONE_INSERT and sends the init command 0x11
//   hook code from base    the base sends code 0x22; the driver reports KEY_A
//   request from Android   EV_SND SND_BELL written to "Telvaro-DHSG" goes out
//                          as command 0x44, SND_TONE as 0x22
//   headset unplugged      SW_MICROPHONE_INSERT 0, nothing sent
//
// Every frame on a line is drawn cell by cell (1250 us cells, '#' for the
// 625 us pulse) with the code it carries and the timing measured against the
// line code. Each check prints "ok: ..." or "FAILED: ..."; the exit status
// is 1 when one failed (kernel rules broken and leaks after the unload count
// too), 2 for a usage error.
//
//   dhsgsession [--board pelka|sarno] [--jitter US]
//     --jitter   random interrupt and timer latency up to US microseconds
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/input-event-codes.h>

#include "dhsg_emulator.h"
#include "hostk.h"

extern "C" int hostk_insmod_kest_dhsg(void);
extern "C" void hostk_rmmod_kest_dhsg(void);

namespace {

constexpr const char *kInput = "Telvaro-DHSG";
constexpr uint64_t kMs = 1000000;
constexpr int kCatDhsg = 130;  // the headset driver's log category
int g_failures = 0;
size_t g_events_shown = 0;

void Check(bool ok, const std::string &what) {
  std::printf("  %s %s\n", ok ? "ok:" : "FAILED:", what.c_str());
  if (!ok) g_failures++;
}

// What happened since the last Flush, from the log, the input core and the
// lines, each at its virtual time; printed in time order.
struct Item {
  uint64_t t_ns;
  std::string kind, text;
};
std::vector<Item> g_items;

void Note(uint64_t t_ns, const char *kind, const std::string &text) { g_items.push_back({t_ns, kind, text}); }
void At(const char *kind, const std::string &text) { Note(hostk_now_ns(), kind, text); }

void Flush() {
  std::stable_sort(g_items.begin(), g_items.end(), [](const Item &a, const Item &b) { return a.t_ns < b.t_ns; });
  for (const Item &i : g_items)
    std::printf("  %10.3f ms  %-4s %s\n", static_cast<double>(i.t_ns) / 1e6, i.kind.c_str(), i.text.c_str());
  g_items.clear();
}

// The eight cells of a frame: '#' where a pulse starts in the cell.
std::string Cells(int code) {
  std::string s;
  for (int j = 0; j < 8; j++) s += (code & (0x80 >> j)) ? "#." : "..";
  return s;
}

struct Ev {
  unsigned type, code;
  int value;
};

// Events the driver reported since the last call that user space would see.
std::vector<Ev> NewEvents() {
  std::vector<Ev> v;
  for (; g_events_shown < hostk_input_event_count(); g_events_shown++) {
    const hostk_input_event *e = hostk_input_event_get(g_events_shown);
    if (e->type == EV_SYN || !e->passed || std::strcmp(e->device, kInput) != 0) continue;
    const char *what = e->type == EV_SW && e->code == SW_MICROPHONE_INSERT ? "SW_MICROPHONE_INSERT"
                       : e->type == EV_SW && e->code == SW_HEADPHONE_INSERT ? "SW_HEADPHONE_INSERT"
                       : e->type == EV_KEY && e->code == KEY_A             ? "KEY_A"
                                                                           : "?";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %s value=%d", e->type == EV_SW ? "EV_SW" : e->type == EV_KEY ? "EV_KEY" : "EV_?",
                  what, e->value);
    Note(e->time_ns, "ev", buf);
    v.push_back({e->type, e->code, e->value});
  }
  return v;
}

bool Has(const std::vector<Ev> &v, unsigned type, unsigned code, int value) {
  for (const Ev &e : v)
    if (e.type == type && e.code == code && e.value == value) return true;
  return false;
}

// Frames the phone sent since the last call, drawn and measured.
size_t g_frames_shown = 0;
std::vector<dhsgemu::Frame> NewFrames(const dhsgemu::Base &base) {
  std::vector<dhsgemu::Frame> all = base.Frames(), v;
  for (; g_frames_shown < all.size(); g_frames_shown++) {
    const dhsgemu::Frame &f = all[g_frames_shown];
    char buf[200];
    std::snprintf(buf, sizeof buf, "phone -> base  %s  code 0x%02X = command 0x%02X; pulses off their cell by <= %d us, "
                  "width off 625 us by <= %d us%s",
                  Cells(f.code < 0 ? 0 : f.code).c_str(), f.code < 0 ? 0 : f.code, f.Command(), f.max_start_err_us,
                  f.max_width_err_us,
                  f.idle_before_us ? (", " + std::to_string(f.idle_before_us / 1000) + " ms after the last").c_str() : "");
    Note(f.start_ns, "line", buf);
    v.push_back(f);
  }
  return v;
}

void OnLog(void *, const hostk_log_line *l) {
  // The driver's own story at debug level; the timer-by-timer and
  // edge-by-edge lines ("... done, ...") stay out.
  if (l->category != kCatDhsg || l->level > 4 || std::strstr(l->text, " done") ||
      std::strstr(l->text, "input event created"))
    return;
  static const char lv[] = "?EWIDX";
  Note(l->time_ns, "log", std::string("[") + (l->level >= 0 && l->level <= 5 ? lv[l->level] : '?') + "] " + l->text);
}

// The line code leaves the driver's timers: with latency each pulse may be
// late by that much, and still be within the line code's own budget.
int Tolerance(int jitter_us) { return jitter_us + 5; }

}  // namespace

int main(int argc, char **argv) {
  const char *board = "kest,imx6d-pelka";
  int jitter_us = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--board" && i + 1 < argc) {
      std::string b = argv[++i];
      if (b == "pelka") board = "kest,imx6d-pelka";
      else if (b == "sarno") board = "kest,am335x-sarno";
      else return std::fprintf(stderr, "dhsgsession: --board pelka|sarno\n"), 2;
    } else if (a == "--jitter" && i + 1 < argc) {
      jitter_us = std::atoi(argv[++i]);
      if (jitter_us < 0 || jitter_us > 300) return std::fprintf(stderr, "dhsgsession: --jitter 0..300\n"), 2;
    } else {
      std::fprintf(stderr, "usage: dhsgsession [--board pelka|sarno] [--jitter US]\n");
      return 2;
    }
  }
  // Line-buffered: the output may share a pipe with others.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  hostk_reset();
  hostk_set_board(board);
  hostk_log_set_level(kCatDhsg, 4);
  hostk_log_set_sink(OnLog, nullptr);
  if (jitter_us) {
    hostk_set_latency(HOSTK_LATENCY_IRQ, 0, uint64_t(jitter_us) * 1000, 1);
    hostk_set_latency(HOSTK_LATENCY_HRTIMER, 0, uint64_t(jitter_us) * 1000, 2);
  }
  const int tol = Tolerance(jitter_us);
  {
    dhsgemu::Base base(dhsgemu::LinesOf(board));
    std::printf("  board %s: lines out GPIO %d, in GPIO %d, presence GPIO %d%s\n", board, base.lines().out,
                base.lines().in, base.lines().hs,
                jitter_us ? (", up to " + std::to_string(jitter_us) + " us interrupt/timer latency").c_str() : "");

    std::printf("  -- headset plugged in, kest_dhsg loaded\n");
    base.Plug(true);
    int err = hostk_insmod_kest_dhsg();
    Check(err == 0, "kest_dhsg loads (" + std::to_string(err) + ")");
    if (err != 0) return 1;
    hostk_advance_ns(1200 * kMs);
    std::vector<Ev> ev = NewEvents();
    std::vector<dhsgemu::Frame> fr = NewFrames(base);
    Flush();
    Check(Has(ev, EV_SW, SW_MICROPHONE_INSERT, 1), "presence reported: SW_MICROPHONE_INSERT 1");
    Check(fr.size() == 1 && fr[0].Command() == 0x11 && fr[0].Clean(tol),
          "the init command 0x11 on the line, every pulse within " + std::to_string(tol) + " us of the line code");

    std::printf("  -- the base sends hook code 0x22\n");
    At("line", std::string("base -> phone  ") + Cells(0xA2) + "  code 0x22");
    base.SendCode(0x22);
    hostk_advance_ns(40 * kMs);
    ev = NewEvents();
    Flush();
    Check(Has(ev, EV_KEY, KEY_A, 1) && Has(ev, EV_KEY, KEY_A, 0), "hook code 0x22 reported as KEY_A pressed and released");

    std::printf("  -- Android rings the bell, then asks for the tone\n");
    int r = 12345;
    At("req", "EV_SND SND_BELL 1 written to Telvaro-DHSG by user space");
    int d = hostk_input_write(kInput, EV_SND, SND_BELL, 1, &r);
    At("req", d == 0 ? "handled, the driver returns " + std::to_string(r) : std::string("not handled"));
    bool bell = d == 0 && r == 0;
    hostk_advance_ns(60 * kMs);
    At("req", "EV_SND SND_TONE 1 written to Telvaro-DHSG by user space");
    d = hostk_input_write(kInput, EV_SND, SND_TONE, 1, &r);
    At("req", d == 0 ? "handled, the driver returns " + std::to_string(r) : std::string("not handled"));
    bool bell_ok = bell && d == 0 && r == 0;
    hostk_advance_ns(80 * kMs);
    fr = NewFrames(base);
    Flush();
    Check(bell_ok, "the bell and the tone requests are accepted");
    Check(fr.size() == 2 && fr[0].Command() == 0x44 && fr[0].Clean(tol) && fr[1].Command() == 0x22 && fr[1].Clean(tol),
          "commands 0x44 (bell) and 0x22 (tone) on the line, within " + std::to_string(tol) + " us");
    Check(fr.size() == 2 && fr[1].idle_before_us >= 20000, "at least 20 ms of idle line between two frames");

    std::printf("  -- headset unplugged\n");
    base.Plug(false);
    hostk_advance_ns(1200 * kMs);
    ev = NewEvents();
    fr = NewFrames(base);
    Flush();
    Check(Has(ev, EV_SW, SW_MICROPHONE_INSERT, 0), "removal reported: SW_MICROPHONE_INSERT 0");
    Check(fr.empty(), "nothing sent on removal");

    hostk_rmmod_kest_dhsg();
    Flush();
  }
  hostk_log_set_sink(nullptr, nullptr);
  std::string broken;
  for (size_t i = 0; i < hostk_violation_count(); i++) broken += std::string(" ") + hostk_violation(i) + ";";
  Check(broken.empty(), "no kernel rule broken" + (broken.empty() ? std::string() : ":" + broken));
  Check(hostk_kmalloc_live() == 0 && !hostk_input_registered(kInput), "unloaded without leaving memory or a device behind");
  return g_failures ? 1 : 0;
}
