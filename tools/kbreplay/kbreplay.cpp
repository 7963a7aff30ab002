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
//
// A line may instead carry a request from user space, an event written to
// the keyboard's input device as the phone's Android side does it:
//     <seconds> ev <type> <code> <value>       e.g.  4.000 ev EV_MSC MSC_PULSELED 0x02000101
// type and code by name (EV_MSC, EV_PWR; MSC_PULSELED, MSC_RAW, MSC_SERIAL)
// or as numbers.
//
// Each frame is printed with what it means, so the exchange reads as a
// conversation between the driver and the modules.
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/input-event-codes.h>

#include "hostk.h"

// Turns the whole capture into a list of bursts before any simulation starts, then loads the
// driver, attaches one simulated serial port and walks the list, moving the simulated clock
// forward to each entry and delivering its bytes or its user-space request. Output comes from two
// directions: the main loop prints what goes in, while callbacks print sent frames and log lines
// as the driver produces them. Input events have no callback, so a shared index marks how far they
// have been printed, and both callbacks and the loop catch up on them before printing to keep the
// lines in order.
extern "C" int hostk_insmod_kest_kbdrv(void);
extern "C" void hostk_rmmod_kest_kbdrv(void);

namespace {

struct Request {  // an event written by user space
  unsigned type, code;
  int value;
};

// One capture line. When is_request is set, request holds the data and bytes stays empty;
// otherwise bytes holds the burst and request is left zeroed.
struct Burst {
  uint64_t time_ns;
  std::vector<uint8_t> bytes;
  int lineno;
  bool is_request = false;
  Request request{};
};

// Requests find the device by this name, so it has to match the name the driver registers.
// Otherwise each request line is answered with "no such device".
constexpr const char *kInputName = "Telvaro-keypad";

struct Options {
  const char *capture = nullptr;
  bool ext = false;
  const char *phys = nullptr;
  const char *board = "kest,imx6d-pelka";
  const char *fwdir = nullptr;
  double tail_s = 1.0;
  int level = 5;
  const char *tx_file = nullptr;
};

FILE *g_tx_file = nullptr;

// Bytes of the frame now being sent. OnTx adds to it one byte at a time and empties it once the
// frame is whole and printed.
std::vector<uint8_t> g_tx;
// Index of the next input event to look at. It also moves past events that are not printed, so it
// always runs against the full event list.
size_t g_events_shown = 0;

void Usage(FILE *f) {
  std::fprintf(f,
               "usage: kbreplay [--ext] [--phys NAME] [--board pelka|sarno|tamir|none]\n"
               "                [--firmware DIR] [--tail SECONDS] [--level 0-5] [--tx FILE] CAPTURE\n"
               "  CAPTURE: lines of \"<seconds> <hex bytes>\" received from the modules,\n"
               "           or \"<seconds> ev <type> <code> <value>\" written by user space\n"
               "  --ext       the line is an extension line (ttymxc2), not the main keyboard (ttymxc1)\n"
               "  --firmware  directory holding keymodfw.bin for the driver\n"
               "  --tail      seconds to run on after the last byte (default 1)\n"
               "  --level     keyboard log level shown (default 5, every frame)\n"
               "  --tx FILE   also write every byte the driver sends to FILE\n");
}

std::string Hex(const uint8_t *b, size_t n) {
  std::string s;
  // Room for the longest piece: a comma, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof(buf), i ? ",%02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 159 characters is cut off, which is why strings of open length, such as serial
// numbers, are joined with + instead.
std::string Fmt(const char *fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// The third byte is printed as a character, not as a number: 1, 2, 'R', 7 gives "1.2R007".
std::string Version(const uint8_t *v) { return Fmt("%u.%u%c%03u", v[0], v[1], v[2], v[3]); }

// One frame in words; empty when it is not a frame of the link protocol.
std::string Describe(const uint8_t *f, size_t n, bool from_driver) {
  if (n == 1 && f[0] == 0xFF && !from_driver) return "boot loader ready";
  if (n < 2) return {};
  // Short frames read as zero here instead of past their end. Bytes from f[4] on have no such
  // guard, so every case that uses them must first test n.
  const unsigned type = f[0], sub = n > 2 ? f[2] : 0, a = n > 3 ? f[3] : 0;
  auto module = [&] { return a == 0xFF ? std::string("all modules") : Fmt("module %u", a); };
  // Direction has to be known, because the same bytes differ in meaning: 01 04 02 01 is "sync"
  // from the driver but "module 1 announces itself" from a module.
  if (from_driver) {
    if (type == 0x01 && n == 4) {
      switch (sub) {
        case 0x01: return Fmt("setup of line %u", a);
        case 0x02: return "sync";
        case 0x03: return "request the firmware version of " + module();
        case 0x04: return "request the hardware revision and type of " + module();
        case 0x05: return "registration of " + module() + " complete";
        case 0x08: return "request the boot-loader version of " + module();
        case 0x09: return "reset " + module();
        case 0x0A: return "request the serial number of " + module();
        case 0x0C: return "request the power-supply state of " + module();
        case 0x17: return "request the proximity-sensor data of " + module();
        case 0xFF: return "switch all modules to their boot loader";
      }
    }
    if (type == 0x01 && n == 5 && sub == 0x06) return Fmt("power save %s", f[4] ? "on" : "off");
    if (type == 0x01 && n == 5 && sub == 0x14) return "power LED of " + module() + (f[4] ? " on" : " off");
    if (type == 0x02 && n == 7 && sub == 0x01) return Fmt("LED %u of module %u: p=%u q=%u", f[4], a, f[5], f[6]);
    if (type == 0x04 && n == 5 && sub == 0x01) return Fmt("motion-sensor setting %u", f[4]);
    if (type == 0x81 && n == 4) return Fmt("firmware download start (%s)", sub == 0x80 ? "main keyboard" : "extension modules");
    // The three bytes taken off are type, length and chunk number; the rest is firmware data.
    if (type == 0x83 && n >= 3) return Fmt("firmware chunk %u, %zu bytes", f[2], n - 3);
    if (type == 0x82 && n == 2) return "firmware download end";
    return {};
  }
  if (type == 0x01 && n == 3 && f[2] == 0x81) return "sync acknowledge";
  if (type == 0x01 && n == 4 && sub == 0x02) return "module " + std::to_string(a) + " announces itself";
  if (type == 0x01 && n == 8 && sub == 0x03) return "firmware of " + module() + ": " + Version(f + 4);
  if (type == 0x01 && n == 8 && sub == 0x08) return "boot loader of " + module() + ": " + Version(f + 4);
  if (type == 0x01 && n == 6 && sub == 0x04)
    return Fmt("hardware of module %u: revision %u, %s", a, f[4],
               f[5] == 0x80 ? "main keyboard" : f[5] == 0x81 ? "extension module" : "unknown type");
  if (type == 0x01 && n == 7 && sub == 0x17) return Fmt("proximity sensor of module %u: Si11%02X, rev %u, seq %u", a, f[4], f[5], f[6]);
  // The text has no terminator, so its length comes from the frame: 30 bytes less 4 of header
  // leaves 26 characters.
  if (type == 0x01 && n == 30 && sub == 0x0A) return "serial number of " + module() + ": " + std::string(f + 4, f + 30);
  if (type == 0x01 && n == 5 && sub == 0x0C) return "power supply of " + module() + (f[4] ? ": own" : ": from the phone / fault");
  if (type == 0x03 && n == 6 && (sub == 0x01 || sub == 0x02))
    return Fmt("key 0x%02X of module %u %s", f[5], a, f[4] == 0x81 ? "pressed" : "released");
  if (type == 0x03 && n == 5 && sub == 0x03) return Fmt("hook switch of module %u %s", a, f[4] == 0x81 ? "pressed" : "released");
  if (type == 0x04 && n == 6 && sub == 0x01) return Fmt("motion: left %s, right %s", f[4] ? "move" : "hold", f[5] ? "move" : "hold");
  // Low byte first: f[4] = 0x2C and f[5] = 0x01 give 44 + 256 = 300.
  if (type == 0x04 && n == 6 && sub == 0x02) return Fmt("ambient brightness %u", f[4] + 256u * f[5]);
  return {};
}

// A received burst, frame by frame when it splits into whole frames.
std::string DescribeBurst(const std::vector<uint8_t> &b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    // FF stands alone as a one-byte frame; any other frame has its total length in the low seven
    // bits of its second byte. 01 04 02 01 FF thus splits into lengths 4 and 1. A last byte with
    // no length after it gives 0.
    size_t len = b[i] == 0xFF ? 1 : i + 1 < b.size() ? (b[i + 1] & 0x7fu) : 0;
    // A length of 0 would keep the loop on the same byte for ever, and one beyond the burst would
    // read past its end. Either way the whole burst is shown as hex only, since a wrong split
    // would make the other descriptions doubtful too.
    if (len == 0 || i + len > b.size()) return {};
    std::string d = Describe(b.data() + i, len, false);
    if (d.empty()) return {};
    out += (out.empty() ? "" : "; ") + d;
    i += len;
  }
  return out;
}

std::string EventText(const hostk_input_event &e) {
  switch (e.type) {
    case EV_KEY: return Fmt("key 0x%03X %s", e.code, e.value ? "pressed" : "released");
    case EV_PWR:
      if (e.code == 2)
        return e.value == 1 ? "power supply: own" : e.value == 2 ? "power supply: from the phone" : "line reset";
      return {};
    case EV_MSC:
      if (e.code == MSC_SCAN) return Fmt("ambient brightness %d", e.value);
      if (e.code == MSC_GESTURE) return "motion";
      return {};
  }
  return {};
}

void Print(uint64_t t_ns, const char *kind, const std::string &text) {
  // Time, gap, kind and space fill 12 + 2 + 4 + 1 = 19 columns. Annotated indents its second line
  // by the same 19, so change both together.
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

// Prints the events recorded since the last call, with their own time stamps. Call it before
// printing anything else, or events that happened earlier will appear below later lines.
void FlushEvents() {
  for (; g_events_shown < hostk_input_event_count(); g_events_shown++) {
    const hostk_input_event *e = hostk_input_event_get(g_events_shown);
    if (e->type == 0) continue;  // SYN_REPORT
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%s code=0x%03X value=%d%s", TypeName(e->type), e->code, e->value,
                  e->passed ? "" : "  (dropped by the input core)");
    std::string text = EventText(*e);
    Print(e->time_ns, "ev", text.empty() ? std::string(buf) : Fmt("%-34s %s", buf, text.c_str()));
  }
}

void OnLog(void *, const hostk_log_line *l) {
  FlushEvents();
  // Indexed by log level, so the order matters: level 1 gives E and level 5 gives X.
  static const char lv[] = "?EWIDX";
  char prefix[32];
  if (l->category < 0)
    std::snprintf(prefix, sizeof(prefix), "[kernel %d] ", l->level);
  else
    std::snprintf(prefix, sizeof(prefix), "[%c] ", l->level >= 0 && l->level <= 5 ? lv[l->level] : '?');
  Print(l->time_ns, "log", prefix + std::string(l->text));
}

std::string Annotated(const std::vector<uint8_t> &b, bool from_driver) {
  // A firmware chunk's data says nothing to a reader: its start will do.
  const bool chunk = from_driver && b.size() > 12 && b[0] == 0x83;
  // Eight bytes take 23 characters and ",..." makes 27, exactly the width of the hex column, so a
  // shortened chunk still has its description on the same line.
  std::string hex = Hex(b.data(), chunk ? 8 : b.size()) + (chunk ? ",..." : "");
  std::string d = from_driver ? Describe(b.data(), b.size(), true) : DescribeBurst(b);
  if (d.empty()) return hex;
  // Nine bytes make 26 characters and fit the column; ten make 29, so the description moves to a
  // line of its own.
  if (hex.size() > 27) return hex + "\n" + std::string(19, ' ') + "= " + d;
  return Fmt("%-27s %s", hex.c_str(), d.c_str());
}

// Frames the driver writes: byte 1 is the length (plain 8 bits for chunks).
void OnTx(void *, uint8_t byte) {
  FlushEvents();
  if (g_tx_file) std::fputc(byte, g_tx_file);
  g_tx.push_back(byte);
  if (g_tx.size() < 2) return;
  // Chunks can be longer than 127 bytes, so their top length bit counts: 0x83 there means 131
  // bytes, while in any other frame it would mean 3.
  size_t len = g_tx[0] == 0x83 ? g_tx[1] : (g_tx[1] & 0x7fu);
  // Two bytes are already held at this point, so a length of 0 or 1 is raised to 2 and the frame
  // ends here.
  if (len < 2) len = 2;
  if (g_tx.size() < len) return;
  Print(hostk_now_ns(), "tx", Annotated(g_tx, true));
  g_tx.clear();
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A name of the few the driver takes, or a number in any base.
bool ParseName(const char *tok, unsigned *out) {
  static const struct {
    const char *name;
    unsigned value;
  } kNames[] = {{"EV_KEY", EV_KEY},           {"EV_MSC", EV_MSC},         {"EV_LED", EV_LED},
                {"EV_PWR", EV_PWR},           {"MSC_SERIAL", MSC_SERIAL}, {"MSC_PULSELED", MSC_PULSELED},
                {"MSC_GESTURE", MSC_GESTURE}, {"MSC_RAW", MSC_RAW},       {"MSC_SCAN", MSC_SCAN}};
  for (const auto &n : kNames)
    if (std::strcmp(tok, n.name) == 0) {
      *out = n.value;
      return true;
    }
  char *end;
  errno = 0;
  // Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is ten.
  unsigned long v = std::strtoul(tok, &end, 0);
  // Rejects empty input, trailing characters and overflow. The explicit limit matters where
  // unsigned long has 64 bits and strtoul itself would accept more than fits.
  if (end == tok || *end || errno || v > 0xFFFFFFFFul) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

bool ParseRequest(const char *p, Request *r) {
  char t[32], c[32], v[32], extra[2];
  // The fourth conversion only finds out whether something follows the value. A result of 3 means
  // nothing does; a result of 4 is accepted only if that something starts a # comment. The widths
  // leave room for the terminator in each buffer.
  int n = std::sscanf(p, "%31s %31s %31s %1s", t, c, v, extra);
  if (n != 3 && !(n == 4 && extra[0] == '#')) return false;
  unsigned value;
  if (!ParseName(t, &r->type) || !ParseName(c, &r->code) || !ParseName(v, &value)) return false;
  // Large values wrap to negative ones, so 0xFFFFFFFF reaches the driver as -1.
  r->value = static_cast<int>(value);
  return true;
}

// Stops at the first bad line with a message on stderr. Bursts read before it stay in out, so the
// caller must not use the list when this returns false.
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
    // The upper limit of 1e7 seconds is 1e16 nanoseconds, which keeps the conversion below well
    // inside 64 bits.
    if (end == p || errno || t < 0 || t > 1e7) {
      std::fprintf(stderr, "kbreplay: %s:%d: expected a time in seconds\n", path, lineno);
      ok = false;
      break;
    }
    // Adding a half rounds to the nearest nanosecond; plain truncation could lose one when the
    // decimal time has no exact binary form.
    Burst b{static_cast<uint64_t>(t * 1e9 + 0.5), {}, lineno};
    // Equal times are allowed, so several lines can share one moment and are replayed in file
    // order.
    if (b.time_ns < last) {
      std::fprintf(stderr, "kbreplay: %s:%d: time goes backwards\n", path, lineno);
      ok = false;
      break;
    }
    last = b.time_ns;
    while (std::isspace(static_cast<unsigned char>(*end))) end++;
    // Tested before the hex digits are read, since 'e' is itself one. No byte can be mistaken for
    // it, because 'v' is not a hex digit.
    if (std::strncmp(end, "ev", 2) == 0 && std::isspace(static_cast<unsigned char>(end[2]))) {
      if (!ParseRequest(end + 2, &b.request)) {
        std::fprintf(stderr, "kbreplay: %s:%d: expected \"ev <type> <code> <value>\"\n", path, lineno);
        ok = false;
        break;
      }
      b.is_request = true;
      out->push_back(std::move(b));
      continue;
    }
    // High half of a byte still waiting for its low half, or -1 when none is. For "01" it becomes
    // 0, then the 1 completes the byte 0x01.
    int hi = -1;
    for (p = end; *p && *p != '#'; p++) {
      if (std::isspace(static_cast<unsigned char>(*p)) || *p == ',') {
        // A separator may stand only between whole bytes: "01 04" is fine, "0 1" is refused.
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
    // A line with a time and no bytes is kept as an empty burst, which still moves the clock on.
    if (ok) out->push_back(std::move(b));
  }
  std::fclose(f);
  return ok;
}

bool ParseArgs(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and steps i past it, so the loop does not read
    // it again as an option or a file name. Fails when the option is last.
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
    } else if (a == "--tx") {
      if (!value(&o->tx_file)) return false;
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

// Returns 2 for bad arguments, an unreadable capture or a --tx file that cannot be opened, and 1
// when the driver fails to load, a kernel rule was broken or closing the --tx file failed.
int main(int argc, char **argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  std::vector<Burst> bursts;
  // Done before the --tx file is opened, because opening it with "wb" empties it; a faulty capture
  // thus leaves an earlier result in place.
  if (!ParseCapture(o.capture, &bursts)) return 2;

  if (o.tx_file && !(g_tx_file = std::fopen(o.tx_file, "wb"))) {
    std::fprintf(stderr, "kbreplay: cannot write %s: %s\n", o.tx_file, std::strerror(errno));
    return 2;
  }
  hostk_reset();
  hostk_set_board(o.board);
  hostk_set_firmware_dir(o.fwdir);
  hostk_log_set_level(219, o.level);
  // Set before the driver is loaded so that its loading messages are printed too.
  hostk_log_set_sink(OnLog, nullptr);

  if (int err = hostk_insmod_kest_kbdrv(); err != 0) {
    std::fprintf(stderr, "kbreplay: kest_kbdrv failed to load: %d\n", err);
    return 1;
  }
  const char *phys = o.phys ? o.phys : (o.ext ? "ttymxc2" : "ttymxc1");
  struct serio *port = hostk_serio_add(0x02, o.ext ? 0x41 : 0x40, phys, "capture");
  hostk_serio_set_peer(port, OnTx, nullptr);
  // Only a warning: the replay goes on, so the log can still show what happened.
  if (!hostk_serio_is_bound(port)) std::fprintf(stderr, "kbreplay: the driver did not bind %s\n", phys);
  hostk_run_work();

  for (const Burst &b : bursts) {
    // The clock may already stand at or past this time. The test then skips the advance, as the
    // unsigned difference would otherwise wrap to a huge step.
    if (b.time_ns > hostk_now_ns()) hostk_advance_ns(b.time_ns - hostk_now_ns());
    FlushEvents();
    if (b.is_request) {
      // Shown before the write: the driver answers inside it.
      Print(hostk_now_ns(), "req",
            Fmt("%s code=0x%02X value=0x%08X written to %s by user space", TypeName(b.request.type), b.request.code,
                static_cast<unsigned>(b.request.value), kInputName));
      int result = 0;
      int rc = hostk_input_write(kInputName, b.request.type, b.request.code, b.request.value, &result);
      Print(hostk_now_ns(), "req",
            rc == 0 ? Fmt("handled, the driver returns %d", result) : rc == 1 ? "dropped by the input core" : "no such device");
      hostk_run_work();
      FlushEvents();
      continue;
    }
    // Printed before the bytes are delivered, so frames and log lines the driver produces while
    // receiving them appear below their cause.
    Print(hostk_now_ns(), "rx", Annotated(b.bytes, false));
    hostk_serio_rx(port, b.bytes.data(), b.bytes.size());
    FlushEvents();
  }
  // Runs the clock on after the last entry so that delayed work and timeouts still get to show
  // their effect.
  hostk_advance_ns(static_cast<uint64_t>(o.tail_s * 1e9));
  FlushEvents();

  // The log sink and the --tx file stay open until the driver and port are gone, so whatever is
  // logged or sent during removal is still recorded.
  hostk_rmmod_kest_kbdrv();
  hostk_serio_remove(port);
  hostk_log_set_sink(nullptr, nullptr);
  int rc = 0;
  // Buffered bytes may reach the disk only at closing, so a full disk can first show up here.
  if (g_tx_file && std::fclose(g_tx_file) != 0) rc = 1;
  // Read after unloading, so rules broken during removal count as well.
  for (size_t i = 0; i < hostk_violation_count(); i++) {
    std::fprintf(stderr, "kbreplay: kernel rule broken: %s\n", hostk_violation(i));
    rc = 1;
  }
  return rc;
}
