// kbmatrix: replays a key/LED scenario through the key-matrix scanner of
// kest_kbdrv on the simulated AM335x board (SoC register models, EDMA,
// the keypad board emulator) and prints, in time order, the key events the
// driver reports and, on request, what the LEDs show.
//
// Scenario format, one command per line (blank lines and '#' ignored):
//     board sarno|tamir                 first, optional (default sarno)
//     <seconds> press <column> <row>    column 1-7, row 1-7
//     <seconds> release <column> <row>
//     <seconds> hook on|off
//     <seconds> led <number> <p> <q>    an LED request as the phone's user
//                                       space writes it (EV_MSC MSC_PULSELED)
//     <seconds> powersave 0|1           EV_PWR code 1
//     <seconds> brightness a b c d e    the keyboard node's brightness ioctl
//     <seconds> show                    LED states measured since the last show
// Times are seconds since the module was loaded and must not go backwards.
//
// An LED is printed per position and element: its lit share and its blink
// pattern over the eight 125 ms phases of a second ('#' lit, '.' dark).
//
//     kbmatrix [--stats] <scenario>     --stats: the work figures at the end
//     kbmatrix --bench                  work per simulated second at rest,
//                                       with a key held, with LED changes
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostk.h"
#include "hostk_am335x.h"
#include "matrix_board.h"
#include "orvikkbd_ioctl.h"

extern "C" int hostk_insmod_kest_kbdrv(void);
extern "C" void hostk_rmmod_kest_kbdrv(void);

namespace {

constexpr const char *kInput = "Telvaro-keypad";
constexpr unsigned kEvKey = 0x01, kEvMsc = 0x04, kEvPwr = 0x16, kMscPulseLed = 0x01;

struct Command {
  uint64_t time_ns = 0;
  std::string verb;
  std::vector<long> args;
  int lineno = 0;
};

struct Scenario {
  bool small_case = false;
  std::vector<Command> commands;
};

bool Parse(const char *path, Scenario *sc) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kbmatrix: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  std::string line;
  int lineno = 0;
  uint64_t last = 0;
  while (std::getline(in, line)) {
    lineno++;
    std::istringstream ls(line);
    std::string first;
    if (!(ls >> first) || first[0] == '#') continue;
    if (first == "board") {
      std::string b;
      ls >> b;
      if (b != "sarno" && b != "tamir") {
        std::fprintf(stderr, "kbmatrix: %s:%d: board is sarno or tamir\n", path, lineno);
        return false;
      }
      sc->small_case = b == "tamir";
      continue;
    }
    char *end = nullptr;
    double t = std::strtod(first.c_str(), &end);
    Command c;
    c.lineno = lineno;
    if (*end || t < 0 || !(ls >> c.verb)) {
      std::fprintf(stderr, "kbmatrix: %s:%d: expected <seconds> <command>\n", path, lineno);
      return false;
    }
    c.time_ns = static_cast<uint64_t>(t * 1e9 + 0.5);
    if (c.time_ns < last) {
      std::fprintf(stderr, "kbmatrix: %s:%d: time goes backwards\n", path, lineno);
      return false;
    }
    last = c.time_ns;
    std::string a;
    while (ls >> a) {
      if (a == "on") a = "1";
      if (a == "off") a = "0";
      c.args.push_back(std::strtol(a.c_str(), nullptr, 0));
    }
    static const struct {
      const char *verb;
      size_t nargs;
    } kVerbs[] = {{"press", 2}, {"release", 2}, {"hook", 1}, {"led", 3},
                  {"powersave", 1}, {"brightness", 5}, {"show", 0}};
    bool ok = false;
    for (auto &v : kVerbs) ok |= c.verb == v.verb && c.args.size() == v.nargs;
    if (!ok) {
      std::fprintf(stderr, "kbmatrix: %s:%d: unknown command or wrong arguments: %s\n", path, lineno,
                   line.c_str());
      return false;
    }
    sc->commands.push_back(c);
  }
  return true;
}

std::string Blink(uint8_t b) {
  std::string s;
  for (int k = 0; k < 8; k++) s += (b & (1u << k)) ? '#' : '.';
  return s;
}

class Session {
 public:
  explicit Session(bool small_case) {
    hostk_reset();
    hostk_set_board(small_case ? "kest,am335x-tamir" : "kest,am335x-sarno");
    board_ = std::make_unique<kbdemu::MatrixBoard>(small_case);
    ok_ = hostk_insmod_kest_kbdrv() == 0;
    t0_ = hostk_now_ns();
  }
  ~Session() {
    if (ok_) hostk_rmmod_kest_kbdrv();
  }
  bool ok() const { return ok_; }
  kbdemu::MatrixBoard &board() { return *board_; }

  // Advances to t (since load), printing key events as they were reported.
  void RunTo(uint64_t t, bool print) {
    uint64_t target = t0_ + t;
    if (target > hostk_now_ns()) hostk_advance_ns(target - hostk_now_ns());
    for (; seen_ < hostk_input_event_count(); seen_++) {
      auto *e = hostk_input_event_get(seen_);
      if (print && e->type == kEvKey && e->passed)
        std::printf("%10.6f key   code=0x%02X %s\n", (e->time_ns - t0_) / 1e9, e->code,
                    e->value ? "make" : "break");
    }
  }
  uint64_t Now() const { return hostk_now_ns() - t0_; }

  // An LED request through the input device, timed on the host's CPU.
  void Led(int number, int p, int q) {
    int v = (number << 16) | ((p & 7) << 8) | (q & 3), r = 0;
    uint64_t c0 = CpuNs();
    hostk_input_write(kInput, kEvMsc, kMscPulseLed, v, &r);
    request_cpu_ns += CpuNs() - c0;
    requests++;
  }
  void PowerSave(int on) {
    int r = 0;
    hostk_input_write(kInput, kEvPwr, 1, on, &r);
  }
  void Brightness(const std::vector<long> &a) {
    orvikkbd_ioctl_data d;
    std::memset(&d, 0, sizeof(d));
    d.device = "mb";
    for (int i = 0; i < 5; i++) d.brightness[i] = static_cast<int>(a[i]);
    hostk_devnode_ioctl("kest", "keyboards", ORVIKKBD_IOC_SET_BRIGHTNESS, &d);
  }
  void Show() {
    std::printf("%10.6f leds  (since %.6f)\n", Now() / 1e9, shown_ / 1e9);
    for (int p = 0; p < kbdemu::MatrixBoard::kPositions; p++) {
      auto v = board_->Measure(p);
      if (!v.wired) continue;
      std::printf("           pos %2d  a=%5.1f%% %s  b=%5.1f%% %s\n", p, v.element[0].duty * 100,
                  Blink(v.element[0].blink).c_str(), v.element[1].duty * 100,
                  Blink(v.element[1].blink).c_str());
    }
    board_->StartMeasure();
    shown_ = Now();
  }

  static uint64_t CpuNs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  }

  uint64_t request_cpu_ns = 0, requests = 0;

 private:
  std::unique_ptr<kbdemu::MatrixBoard> board_;
  bool ok_ = false;
  uint64_t t0_ = 0, shown_ = 0;
  size_t seen_ = 0;
};

struct Figures {
  uint64_t events, transfers, irqs, scans, irq_ns, scan_ns, requests, request_ns;
  double sim_s;
};

Figures Take(Session &s, const Figures *since) {
  hostk_edma_stats e;
  hostk_edma_get_stats(&e);
  Figures f{};
  f.events = e.events;
  f.transfers = e.transfers;
  f.irqs = e.irqs;
  f.irq_ns = e.irq_cpu_ns;
  hostk_workqueue_stats("kest_key_scan", &f.scans, &f.scan_ns);
  f.requests = s.requests;
  f.request_ns = s.request_cpu_ns;
  f.sim_s = s.Now() / 1e9;
  if (since) {
    f.events -= since->events;
    f.transfers -= since->transfers;
    f.irqs -= since->irqs;
    f.irq_ns -= since->irq_ns;
    f.scans -= since->scans;
    f.scan_ns -= since->scan_ns;
    f.requests -= since->requests;
    f.request_ns -= since->request_ns;
    f.sim_s -= since->sim_s;
  }
  return f;
}

void PrintFigures(const char *what, const Figures &f) {
  double s = f.sim_s > 0 ? f.sim_s : 1;
  double cpu = double(f.irq_ns + f.scan_ns + f.request_ns);
  std::printf("%-14s per simulated second: %6.0f DMA events %7.0f transfers %4.1f callbacks %4.1f scans "
              "%5.1f entries | CPU %7.1f us callbacks %7.1f us scans %7.1f us LED requests (%4.1f) | "
              "%6.1f ns per DMA event\n",
              what, f.events / s, f.transfers / s, f.irqs / s, f.scans / s, f.irqs * 5 / s, f.irq_ns / s / 1e3,
              f.scan_ns / s / 1e3, f.request_ns / s / 1e3, f.requests / s, f.events ? cpu / double(f.events) : 0);
}

int Bench() {
  Session s(false);
  if (!s.ok()) return 1;
  const uint64_t kSec = 1'000'000'000;
  s.RunTo(kSec, false);
  const int kSeconds = 10;
  Figures a = Take(s, nullptr);
  s.RunTo(s.Now() + kSeconds * kSec, false);
  Figures rest = Take(s, &a);
  s.board().Press(4, 2);
  a = Take(s, nullptr);
  s.RunTo(s.Now() + kSeconds * kSec, false);
  Figures held = Take(s, &a);
  s.board().ReleaseAll();
  s.RunTo(s.Now() + kSec, false);
  a = Take(s, nullptr);
  for (int i = 0; i < kSeconds * 10; i++) {  // ten LED requests a second
    s.Led(1 + i % 15, 1 + i % 5, i % 4);
    s.RunTo(s.Now() + kSec / 10, false);
  }
  Figures leds = Take(s, &a);
  PrintFigures("at rest", rest);
  PrintFigures("one key held", held);
  PrintFigures("LED changes", leds);
  std::printf("per LED request (one position rewritten, 800 words): %.1f us host CPU\n",
              leds.requests ? leds.request_ns / 1e3 / double(leds.requests) : 0);
  std::printf("per callback: %.2f us, per scan run (5 entries): %.2f us\n",
              rest.irqs ? rest.irq_ns / 1e3 / double(rest.irqs) : 0,
              rest.scans ? rest.scan_ns / 1e3 / double(rest.scans) : 0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool stats = false;
  const char *path = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--stats")) stats = true;
    else if (!std::strcmp(argv[i], "--bench")) return Bench();
    else path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: kbmatrix [--stats] <scenario> | kbmatrix --bench\n");
    return 2;
  }
  Scenario sc;
  if (!Parse(path, &sc)) return 1;
  Session s(sc.small_case);
  if (!s.ok()) {
    std::fprintf(stderr, "kbmatrix: the driver did not load\n");
    return 1;
  }
  Figures start = Take(s, nullptr);
  for (auto &c : sc.commands) {
    s.RunTo(c.time_ns, true);
    auto &a = c.args;
    if (c.verb == "press") s.board().Press(int(a[0]), int(a[1]));
    else if (c.verb == "release") s.board().Release(int(a[0]), int(a[1]));
    else if (c.verb == "hook") s.board().SetHook(a[0] != 0);
    else if (c.verb == "led") s.Led(int(a[0]), int(a[1]), int(a[2]));
    else if (c.verb == "powersave") s.PowerSave(int(a[0]));
    else if (c.verb == "brightness") s.Brightness(a);
    else if (c.verb == "show") s.Show();
  }
  s.RunTo(s.Now() + 200'000'000, true);
  if (stats) PrintFigures("scenario", Take(s, &start));
  if (hostk_violation_count()) {
    for (size_t i = 0; i < hostk_violation_count(); i++) std::fprintf(stderr, "kbmatrix: fault: %s\n", hostk_violation(i));
    return 1;
  }
  return 0;
}
