// kbreplay: feeds a timed byte capture of a keyboard serial line through
// kest_kbdrv on the host kernel simulation and prints, in time order, the
// bytes received, the frames the driver sent, the input events it reported
// and its log. A field log can so be analysed at a desk.
//
// Capture format, one line per burst of received bytes:
//     <seconds> <hex byte> <hex byte> ...      e.g.  2.051 01 04 02 01
// Bytes may also be written as one run ("01040201") or comma separated.
// Blank lines and lines starting with '#' are ignored. Times are seconds
// since the line was attached and must not go backwards.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostk.h"

extern "C" int hostk_insmod_kest_kbdrv(void);
extern "C" void hostk_rmmod_kest_kbdrv(void);

namespace {

struct Burst {
  uint64_t time_ns;
  std::vector<uint8_t> bytes;
  int lineno;
};

struct Options {
  const char *capture = nullptr;
  bool ext = false;
  const char *phys = nullptr;
  const char *board = "kest,imx6d-pelka";
  const char *fwdir = nullptr;
  double tail_s = 1.0;
  int level = 5;
};

std::vector<uint8_t> g_tx;
size_t g_events_shown = 0;

void Usage(FILE *f) {
  std::fprintf(f,
               "usage: kbreplay [--ext] [--phys NAME] [--board pelka|sarno|tamir|none]\n"
               "                [--firmware DIR] [--tail SECONDS] [--level 0-5] CAPTURE\n"
               "  CAPTURE: lines of \"<seconds> <hex bytes>\" received from the modules\n"
               "  --ext       the line is an extension line (ttymxc2), not the main keyboard (ttymxc1)\n"
               "  --firmware  directory holding keymodfw.bin for the driver\n"
               "  --tail      seconds to run on after the last byte (default 1)\n"
               "  --level     keyboard log level shown (default 5, every frame)\n");
}

std::string Hex(const uint8_t *b, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof(buf), i ? ",%02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

void Print(uint64_t t_ns, const char *kind, const std::string &text) {
  std::printf("%12.6f  %-4s %s\n", static_cast<double>(t_ns) / 1e9, kind, text.c_str());
}

const char *TypeName(unsigned type) {
  switch (type) {
    case 0x01: return "EV_KEY";
    case 0x04: return "EV_MSC";
    case 0x11: return "EV_LED";
    case 0x16: return "EV_PWR";
    default: return "EV_?";
  }
}

void FlushEvents() {
  for (; g_events_shown < hostk_input_event_count(); g_events_shown++) {
    const hostk_input_event *e = hostk_input_event_get(g_events_shown);
    if (e->type == 0) continue;  // SYN_REPORT
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%s code=0x%03X value=%d%s", TypeName(e->type), e->code, e->value,
                  e->passed ? "" : "  (dropped by the input core)");
    Print(e->time_ns, "ev", buf);
  }
}

void OnLog(void *, const hostk_log_line *l) {
  FlushEvents();
  static const char lv[] = "?EWIDX";
  char prefix[32];
  if (l->category < 0)
    std::snprintf(prefix, sizeof(prefix), "[kernel %d] ", l->level);
  else
    std::snprintf(prefix, sizeof(prefix), "[%c] ", l->level >= 0 && l->level <= 5 ? lv[l->level] : '?');
  Print(l->time_ns, "log", prefix + std::string(l->text));
}

// Frames the driver writes: byte 1 is the length (plain 8 bits for chunks).
void OnTx(void *, uint8_t byte) {
  FlushEvents();
  g_tx.push_back(byte);
  if (g_tx.size() < 2) return;
  size_t len = g_tx[0] == 0x83 ? g_tx[1] : (g_tx[1] & 0x7fu);
  if (len < 2) len = 2;
  if (g_tx.size() < len) return;
  Print(hostk_now_ns(), "tx", Hex(g_tx.data(), g_tx.size()));
  g_tx.clear();
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseCapture(const char *path, std::vector<Burst> *out) {
  FILE *f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, "kbreplay: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  char line[8192];
  int lineno = 0;
  uint64_t last = 0;
  bool ok = true;
  while (ok && std::fgets(line, sizeof(line), f)) {
    lineno++;
    char *p = line;
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '\0' || *p == '#') continue;
    char *end;
    errno = 0;
    double t = std::strtod(p, &end);
    if (end == p || errno || t < 0 || t > 1e7) {
      std::fprintf(stderr, "kbreplay: %s:%d: expected a time in seconds\n", path, lineno);
      ok = false;
      break;
    }
    Burst b{static_cast<uint64_t>(t * 1e9 + 0.5), {}, lineno};
    if (b.time_ns < last) {
      std::fprintf(stderr, "kbreplay: %s:%d: time goes backwards\n", path, lineno);
      ok = false;
      break;
    }
    last = b.time_ns;
    int hi = -1;
    for (p = end; *p && *p != '#'; p++) {
      if (std::isspace(static_cast<unsigned char>(*p)) || *p == ',') {
        if (hi >= 0) {
          std::fprintf(stderr, "kbreplay: %s:%d: odd number of hex digits\n", path, lineno);
          ok = false;
          break;
        }
        continue;
      }
      int v = HexVal(*p);
      if (v < 0) {
        std::fprintf(stderr, "kbreplay: %s:%d: '%c' is not a hex digit\n", path, lineno, *p);
        ok = false;
        break;
      }
      if (hi < 0) {
        hi = v;
      } else {
        b.bytes.push_back(static_cast<uint8_t>(hi << 4 | v));
        hi = -1;
      }
    }
    if (ok && hi >= 0) {
      std::fprintf(stderr, "kbreplay: %s:%d: odd number of hex digits\n", path, lineno);
      ok = false;
    }
    if (ok) out->push_back(std::move(b));
  }
  std::fclose(f);
  return ok;
}

bool ParseArgs(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char **dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    const char *v = nullptr;
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--ext") {
      o->ext = true;
    } else if (a == "--phys") {
      if (!value(&o->phys)) return false;
    } else if (a == "--board") {
      if (!value(&v)) return false;
      std::string b = v;
      if (b == "pelka") o->board = "kest,imx6d-pelka";
      else if (b == "sarno") o->board = "kest,am335x-sarno";
      else if (b == "tamir") o->board = "kest,am335x-tamir";
      else if (b == "none") o->board = nullptr;
      else return false;
    } else if (a == "--firmware") {
      if (!value(&o->fwdir)) return false;
    } else if (a == "--tail") {
      if (!value(&v)) return false;
      o->tail_s = std::atof(v);
      if (o->tail_s < 0 || o->tail_s > 1e6) return false;
    } else if (a == "--level") {
      if (!value(&v)) return false;
      o->level = std::atoi(v);
      if (o->level < 0 || o->level > 5) return false;
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else if (!o->capture) {
      o->capture = argv[i];
    } else {
      return false;
    }
  }
  return o->capture != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  std::vector<Burst> bursts;
  if (!ParseCapture(o.capture, &bursts)) return 2;

  hostk_reset();
  hostk_set_board(o.board);
  hostk_set_firmware_dir(o.fwdir);
  hostk_log_set_level(219, o.level);
  hostk_log_set_sink(OnLog, nullptr);

  if (int err = hostk_insmod_kest_kbdrv(); err != 0) {
    std::fprintf(stderr, "kbreplay: kest_kbdrv failed to load: %d\n", err);
    return 1;
  }
  const char *phys = o.phys ? o.phys : (o.ext ? "ttymxc2" : "ttymxc1");
  struct serio *port = hostk_serio_add(0x02, o.ext ? 0x41 : 0x40, phys, "capture");
  hostk_serio_set_peer(port, OnTx, nullptr);
  if (!hostk_serio_is_bound(port)) std::fprintf(stderr, "kbreplay: the driver did not bind %s\n", phys);
  hostk_run_work();

  for (const Burst &b : bursts) {
    if (b.time_ns > hostk_now_ns()) hostk_advance_ns(b.time_ns - hostk_now_ns());
    FlushEvents();
    Print(hostk_now_ns(), "rx", Hex(b.bytes.data(), b.bytes.size()));
    hostk_serio_rx(port, b.bytes.data(), b.bytes.size());
    FlushEvents();
  }
  hostk_advance_ns(static_cast<uint64_t>(o.tail_s * 1e9));
  FlushEvents();

  hostk_rmmod_kest_kbdrv();
  hostk_serio_remove(port);
  hostk_log_set_sink(nullptr, nullptr);
  int rc = 0;
  for (size_t i = 0; i < hostk_violation_count(); i++) {
    std::fprintf(stderr, "kbreplay: kernel rule broken: %s\n", hostk_violation(i));
    rc = 1;
  }
  return rc;
}
