// fwsession: a firmware-update session on the flash simulation, told as a
// person would watch it on a phone's console. The phone's flash layout (boot
// loader, boot marker, two boot sets and the shared root file system on UBI)
// is served by flashsim behind the real device paths in a private mount
// namespace; the real imgupdater runs against it. Each STEP is one thing
// done to the phone, in order:
//
//   factory DIR        set 1 and the root file system hold DIR/{script,kernel,rootfs},
//                      the boot marker names set 1 (as the factory leaves a phone)
//   info               imgupdater -i, each path with the volume it names
//   update IMG [cut=P] imgupdater -p IMG, its percentages drawn as a bar; with
//                      cut=P the power fails at the flash request P% of the way
//                      through the previous complete update's requests
//   expect-exit N      the last update ended with status N (default 0; "cut" when cut)
//   power-cycle        the flash simulation restarts on the same state, as after a reboot
//   boot               the boot marker and the volumes as the boot loader finds them
//   expect-boot SET DIR   the boot loader starts SET, whose script and kernel are
//                      DIR/script and DIR/kernel, on the root file system DIR/rootfs
//
// --cmdline FILE puts the phone's kernel command line (its device identity)
// over /proc/cmdline; --kernel-lebs and --rootfs-lebs size the volumes.
//
// Every check prints "ok: ..." or "FAILED: ..."; the exit status is 1 when
// one failed, 2 for a usage error, 77 when this machine offers no namespaces
// or FUSE. Nothing is left behind: the namespace ends with this process, and
// the daemon and the updater die with it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "flashsim_harness.h"

namespace {

constexpr int kMarkerMtd = 1;  // /dev/mtd/mtd1
int g_failures = 0;

void Check(bool ok, const std::string &what) {
  std::printf("  %s %s\n", ok ? "ok:" : "FAILED:", what.c_str());
  if (!ok) g_failures++;
}

bool ReadFile(const std::string &path, std::string *out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFile(const std::string &path, const std::string &data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// Script, kernel and root file system bytes of an image: entries 1 to 3 of
// the big-endian size table after the 64-byte header.
int64_t PayloadBytes(const std::string &img) {
  int64_t total = 0;
  for (size_t i = 1; i <= 3 && 64 + 4 * i + 4 <= img.size(); i++) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(img.data()) + 64 + 4 * i;
    total += int64_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
  }
  return total;
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Parts {
  std::string script, kernel, rootfs;
};

bool LoadParts(const std::string &dir, Parts *p) {
  return ReadFile(dir + "/script", &p->script) && ReadFile(dir + "/kernel", &p->kernel) &&
         ReadFile(dir + "/rootfs", &p->rootfs);
}

struct Step {
  std::string verb;
  std::vector<std::string> args;
};

// Everything a step reads from the caller's file system is loaded before the
// namespace hides the caller's /tmp.
struct Inputs {
  std::map<std::string, Parts> parts;        // by directory
  std::map<std::string, std::string> images;  // by path: contents
};

class Session {
 public:
  explicit Session(const Inputs &in) : in_(in) {}

  bool Start(uint32_t kernel_lebs, uint32_t rootfs_lebs, std::string *err) {
    updater_ = flashsim::built_program("imgupdater");
    if (updater_.empty()) {
      *err = "imgupdater is not part of this build";
      return false;
    }
    return world_.start(flashsim::Config::phone(kernel_lebs, rootfs_lebs), err);
  }

  bool Run(const Step &s) {
    if (s.verb == "factory") return Factory(in_.parts.at(s.args[0]));
    if (s.verb == "info") return Info();
    if (s.verb == "update") return Update(s.args);
    if (s.verb == "expect-exit") return ExpectExit(s.args.empty() ? "0" : s.args[0]);
    if (s.verb == "power-cycle") return PowerCycle();
    if (s.verb == "boot") return Boot();
    if (s.verb == "expect-boot") return ExpectBoot(std::atoi(s.args[0].c_str()), in_.parts.at(s.args[1]));
    return false;
  }

 private:
  int BootSet() {
    int m = world_.boot_loader_marker(kMarkerMtd);
    return m == 1 || m == 2 ? m : 1;  // the boot loader's default without a marker
  }

  std::string VolName(const std::string &path) {
    for (size_t i = 0; i < world_.config().vols.size(); i++)
      if (world_.vol_path(int(i)) == path) return world_.config().vols[i].name;
    return "?";
  }

  bool Factory(const Parts &p) {
    world_.fill_volume(world_.vol_index("script1"), Bytes(p.script));
    world_.fill_volume(world_.vol_index("uImage1"), Bytes(p.kernel));
    world_.fill_volume(world_.vol_index("rootfs"), Bytes(p.rootfs));
    // One marker page naming set 1 at the top of block 1, as the first
    // switch leaves the log.
    const flashsim::MtdConfig &m = world_.config().mtd[kMarkerMtd];
    std::vector<uint8_t> page(m.writesize, 1);
    world_.program(kMarkerMtd, 2ull * m.erasesize - m.writesize, page.data(), page.size());
    std::printf("  factory state: set 1 and rootfs written, boot marker names set 1, set 2 empty\n");
    return true;
  }

  bool Info() {
    std::printf("  $ imgupdater -i\n");
    flashsim::RunResult r = flashsim::run({updater_, "-i"});
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? r.out.size() : nl + 1;
      size_t eq = line.find('=');
      std::string vol = eq == std::string::npos ? "" : VolName(line.substr(eq + 1));
      std::printf("    %-28s %s\n", line.c_str(), vol.empty() ? "" : ("(" + vol + ")").c_str());
    }
    Check(r.status == 0, "imgupdater -i exits 0");
    return true;
  }

  static void DrawBar(int pct, bool final_line) {
    constexpr int kWidth = 40;
    int fill = pct * kWidth / 100;
    std::string bar(size_t(fill), '#');
    bar.append(size_t(kWidth - fill), '.');
    std::printf("\r    [%s] %3d%%%s", bar.c_str(), pct, final_line ? "\n" : "");
    std::fflush(stdout);
  }

  // Runs the updater with its standard output on a pipe read as it comes,
  // so the bar moves with the update.
  bool Update(const std::vector<std::string> &args) {
    const std::string &src = args[0];
    int cut_pct = -1;
    for (size_t i = 1; i < args.size(); i++)
      if (args[i].compare(0, 4, "cut=") == 0) cut_pct = std::atoi(args[i].c_str() + 4);
    std::string img = "/tmp/" + src.substr(src.rfind('/') + 1);
    if (!WriteFile(img, in_.images.at(src))) {
      Check(false, "image copied into the phone's /tmp");
      return false;
    }
    int64_t cut_at = -1;
    if (cut_pct >= 0) {
      if (last_requests_ <= 0) {
        std::fprintf(stderr, "fwsession: cut=%d needs a complete update before it\n", cut_pct);
        return false;
      }
      cut_at = last_requests_ * cut_pct / 100;
    }
    std::printf("  $ imgupdater -p %s%s\n", img.c_str(),
                cut_pct >= 0 ? "        (the power fails part-way)" : "");

    if (truncate(flashsim::kLogTty, 0) != 0) return false;
    world_.reset_counters();
    int out[2], go[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int in = open(img.c_str(), O_RDONLY);
      int null = open("/dev/null", O_WRONLY);
      char c;
      close(go[1]);
      if (in < 0 || null < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null, 2) < 0 ||
          read(go[0], &c, 1) < 0)
        _exit(126);
      // -v: the updater's own log at debug level, into the capture file.
      execl(updater_.c_str(), updater_.c_str(), "-v", "-p", img.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(go[0]);
    world_.hdr().cut_pid = pid;
    world_.hdr().cut_at = cut_at;
    close(go[1]);

    const bool tty = isatty(1);
    std::string pending, other;
    std::vector<int> reports;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
      pending.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        char *end = nullptr;
        long v = std::strtol(line.c_str(), &end, 10);
        if (line.empty() || *end != '\0' || v < 0 || v > 100) {
          other += line + "\n";
          continue;
        }
        reports.push_back(int(v));
        if (tty) DrawBar(int(v), false);
      }
    }
    close(out[0]);
    other += pending;
    int st = 0;
    waitpid(pid, &st, 0);
    last_cut_ = world_.hdr().cut_done != 0;
    last_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    DrawBar(reports.empty() ? 0 : reports.back(), true);

    std::string seq;
    bool rising = true;
    for (size_t i = 0; i < reports.size(); i++) {
      if (i && reports[i] <= reports[i - 1]) rising = false;
      if (i < 4 || i + 3 > reports.size()) {
        seq += (seq.empty() ? "" : " ") + std::to_string(reports[i]);
      } else if (i == 4) {
        seq += " ...";
      }
    }
    std::printf("    standard output: %zu line%s of percentages: %s\n", reports.size(), reports.size() == 1 ? "" : "s",
                seq.c_str());
    ShowLog(!last_cut_ && last_status_ != 0);
    if (last_cut_) {
      const flashsim::Header &h = world_.hdr();
      uint32_t len = std::min<uint32_t>(h.trace_len, flashsim::kTraceLen);
      const flashsim::TraceEntry *e = len ? &h.trace[len - 1] : nullptr;
      if (e && e->kind == flashsim::TRACE_CUT) {
        bool ubi = e->result == flashsim::TRACE_VOLUP || e->result == flashsim::TRACE_VOLWRITE;
        std::printf("    POWER LOST at flash request %lld of the %lld a complete update makes: "
                    "the %s of %u bytes to %s at 0x%llx never happened\n",
                    static_cast<long long>(cut_at), static_cast<long long>(last_requests_),
                    e->result == flashsim::TRACE_VOLWRITE ? "write" : "request", e->len,
                    ubi ? h.vol[e->dev].name : h.mtd[e->dev].name, static_cast<unsigned long long>(e->off));
      }
    } else {
      last_requests_ = int64_t(world_.hdr().mutations);
      std::printf("    exit status %d after %lld flash requests\n", last_status_,
                  static_cast<long long>(last_requests_));
    }
    Check(other.empty(), "nothing but percentages on standard output" +
                             (other.empty() ? std::string() : ": \"" + other + "\""));
    Check(rising && !reports.empty(), "percentages strictly increasing");
    if (!last_cut_) {
      // A report comes each time a part's write crosses a MiB boundary, so
      // the last one falls within the image's last MiB.
      int64_t total = PayloadBytes(in_.images.at(src));
      int64_t floor_pct = total > (1 << 20) ? (total - (1 << 20)) * 100 / total : 0;
      Check(!reports.empty() && reports.back() >= floor_pct,
            "the last report (" + std::to_string(reports.empty() ? -1 : reports.back()) +
                "%) falls within the image's last MiB (>= " + std::to_string(floor_pct) + "%)");
    }
    Check(world_.fault_count() == 0, "no request that real NAND would punish (double program, partial page)");
    return true;
  }

  // The updater's log lines that tell the story; the rest (a line per MiB)
  // is left out.
  void ShowLog(bool all) {
    std::string log;
    if (!ReadFile(flashsim::kLogTty, &log)) return;
    static const char *const kShown[] = {"find_update_part: ", "do_update: ", "finish_update: ",
                                         "flash_write_marker_int: writing", "verify_"};
    size_t pos = 0;
    while (pos < log.size()) {
      size_t nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? log.size() : nl + 1;
      // The message after the time stamp and level; it starts with the
      // reporting function's name.
      size_t at = line.find("] ");
      std::string msg = at == std::string::npos ? line : line.substr(at + 2);
      for (const char *k : kShown) {
        if (all || msg.compare(0, strlen(k), k) == 0) {
          std::printf("    log: %s\n", msg.c_str());
          break;
        }
      }
    }
  }

  bool ExpectExit(const std::string &want) {
    if (want == "cut") {
      Check(last_cut_ && last_status_ == -SIGKILL, "the updater died with the power, part-way through");
    } else {
      Check(!last_cut_ && last_status_ == std::atoi(want.c_str()), "imgupdater exits " + want);
    }
    return true;
  }

  bool PowerCycle() {
    std::string err;
    bool ok = world_.restart(&err);
    std::printf("  power cycle: flash simulation restarted on the same flash contents%s%s\n", ok ? "" : ": ",
                err.c_str());
    Check(ok, "flash comes back after the power cycle");
    return ok;
  }

  std::string VolumeState(const char *name) {
    int v = world_.vol_index(name);
    const flashsim::VolState &s = world_.vol(v);
    char buf[160];
    if (s.upd_marker)
      std::snprintf(buf, sizeof buf, "update interrupted: UBI marks it corrupt, unreadable");
    else if (s.update_count == 0 && s.data_bytes == 0)
      std::snprintf(buf, sizeof buf, "empty");
    else
      std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(s.data_bytes));
    return buf;
  }

  bool Boot() {
    int m = world_.boot_loader_marker(kMarkerMtd);
    int set = BootSet();
    std::printf("  boot loader: marker on mtd1 reads %d -> starts set %d (script%d, uImage%d, rootfs)\n", m, set, set,
                set);
    for (const char *v : {"script1", "uImage1", "script2", "uImage2", "rootfs"})
      std::printf("    %-8s %-10s %s\n", v, world_.vol_path(world_.vol_index(v)).c_str(), VolumeState(v).c_str());
    return true;
  }

  bool ExpectBoot(int set, const Parts &p) {
    int booted = BootSet();
    std::string s = std::to_string(set);
    bool script = world_.volume_holds(world_.vol_index(set == 1 ? "script1" : "script2"), Bytes(p.script));
    bool kernel = world_.volume_holds(world_.vol_index(set == 1 ? "uImage1" : "uImage2"), Bytes(p.kernel));
    bool rootfs = world_.volume_holds(world_.vol_index("rootfs"), Bytes(p.rootfs));
    Check(booted == set, "the boot loader starts set " + s);
    Check(script && kernel, "set " + s + "'s script and kernel are intact, byte for byte those of its image");
    Check(rootfs, "the root file system is the one that came with set " + s);
    return true;
  }

  const Inputs &in_;
  flashsim::World world_;
  std::string updater_;
  int64_t last_requests_ = 0;
  int last_status_ = -1;
  bool last_cut_ = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: fwsession [--cmdline FILE] [--kernel-lebs N] [--rootfs-lebs N] STEP...\n"
               "  factory DIR | info | update IMG [cut=PERCENT] | expect-exit [N|cut]\n"
               "  power-cycle | boot | expect-boot SET DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t kernel_lebs = 48, rootfs_lebs = 160;
  const char *cmdline_file = nullptr;
  std::vector<Step> steps;
  static const std::map<std::string, std::pair<size_t, size_t>> kArity = {
      {"factory", {1, 1}}, {"info", {0, 0}},        {"update", {1, 2}},     {"expect-exit", {0, 1}},
      {"power-cycle", {0, 0}}, {"boot", {0, 0}}, {"expect-boot", {2, 2}}};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--cmdline" && i + 1 < argc) {
      cmdline_file = argv[++i];
      continue;
    }
    if ((a == "--kernel-lebs" || a == "--rootfs-lebs") && i + 1 < argc) {
      (a == "--kernel-lebs" ? kernel_lebs : rootfs_lebs) = uint32_t(std::atoi(argv[++i]));
      continue;
    }
    auto it = kArity.find(a);
    if (it == kArity.end()) return Usage();
    Step s{a, {}};
    while (i + 1 < argc && s.args.size() < it->second.second && !kArity.count(argv[i + 1]))
      s.args.push_back(argv[++i]);
    if (s.args.size() < it->second.first) return Usage();
    steps.push_back(s);
  }
  if (steps.empty()) return Usage();

  Inputs in;
  for (const Step &s : steps) {
    const std::string *dir = s.verb == "factory" ? &s.args[0] : s.verb == "expect-boot" ? &s.args[1] : nullptr;
    if (dir && !in.parts.count(*dir) && !LoadParts(*dir, &in.parts[*dir])) {
      std::fprintf(stderr, "fwsession: %s must hold script, kernel and rootfs\n", dir->c_str());
      return 2;
    }
    if (s.verb == "update" && !in.images.count(s.args[0]) && !ReadFile(s.args[0], &in.images[s.args[0]])) {
      std::fprintf(stderr, "fwsession: cannot read %s\n", s.args[0].c_str());
      return 2;
    }
  }

  // Line by line: the daemon's messages share the caller's pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string cmdline;
  if (cmdline_file && !ReadFile(cmdline_file, &cmdline)) {
    std::fprintf(stderr, "fwsession: cannot read %s\n", cmdline_file);
    return 2;
  }

  std::string why;
  if (!flashsim::enter_sandbox(&why)) {
    std::fprintf(stderr, "fwsession: no namespaces or FUSE here: %s\n", why.c_str());
    return 77;
  }
  // The device identity comes from the kernel command line; the phone's
  // replaces this machine's inside the namespace.
  if (cmdline_file && (!WriteFile("/tmp/cmdline", cmdline) ||
                       mount("/tmp/cmdline", "/proc/cmdline", nullptr, MS_BIND, nullptr) != 0)) {
    std::fprintf(stderr, "fwsession: cannot put %s over /proc/cmdline: %s\n", cmdline_file, strerror(errno));
    return 1;
  }
  Session session(in);
  if (!session.Start(kernel_lebs, rootfs_lebs, &why)) {
    std::fprintf(stderr, "fwsession: flash simulation: %s\n", why.c_str());
    return 1;
  }
  for (const Step &s : steps)
    if (!session.Run(s)) {
      std::fprintf(stderr, "fwsession: step %s failed to run\n", s.verb.c_str());
      return 1;
    }
  return g_failures ? 1 : 0;
}
