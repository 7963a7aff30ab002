// Guest-side tool of the keyboard checks: attaches a serial line as a serio
// port through the serport line discipline, reads and writes input events,
// and drives the keyboard node's ioctls, including calls no well-behaved
// program makes.
//
//   lab_kbd attach TTY PROTO         N_MOUSE + SPIOCSTYPE, then hold the line
//                                    until killed (prints "attached")
//   lab_kbd hangup TTY               hang the line up (TIOCVHANGUP) under its holder
//   lab_kbd find NAME                /dev/input/eventN of the named device
//   lab_kbd events DEV MS [COUNT]    "type code value" per event (no EV_SYN;
//                                    "dropped" where evdev's queue overflowed)
//   lab_kbd write DEV TYPE CODE VAL  one event written as user space does
//   lab_kbd bits DEV TYPE            codes set for TYPE (0: event types)
//   lab_kbd keys DEV                 keys currently down
//   lab_kbd info PORT                the read-module-information ioctl
//   lab_kbd reset PORT               the reset-line ioctl
//   lab_kbd abuse                    bad records, names and commands; one
//                                    "case=errno-name" line each
//   lab_kbd mkfw FILE SIZE V0 V1 V2 V3  a module firmware image
//   lab_kbd dhsg read|send BYTE|bad|unknown  the headset node's test commands
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/serio.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kesttvr_dhsg_ioctl.h"
#include "orvikkbd_ioctl.h"

namespace {

constexpr const char *kNode = "/dev/kest/keyboards";

int Usage() {
  std::fprintf(stderr, "usage: lab_kbd attach|find|events|write|bits|keys|info|reset|abuse|mkfw ...\n");
  return 2;
}

long Num(const char *s) { return std::strtol(s, nullptr, 0); }

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int Attach(const char *tty, unsigned proto) {
  int fd = open(tty, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::perror(tty);
    return 1;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    tcsetattr(fd, TCSANOW, &t);
  }
  int ldisc = N_MOUSE;
  if (ioctl(fd, TIOCSETD, &ldisc) < 0) {
    std::perror("TIOCSETD");
    return 1;
  }
  unsigned long type = proto;  // id and extra 0; serport sets SERIO_RS232
  if (ioctl(fd, SPIOCSTYPE, &type) < 0) {
    std::perror("SPIOCSTYPE");
    return 1;
  }
  std::printf("attached\n");
  std::fflush(stdout);
  // serport registers the serio port in this read and keeps it until the
  // read ends: a signal or a hangup detaches the line.
  char c;
  ssize_t r = read(fd, &c, 1);
  (void)r;
  return 0;
}

int Hangup(const char *tty) {
  int fd = open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 || ioctl(fd, TIOCVHANGUP) < 0) {
    std::perror(tty);
    return 1;
  }
  close(fd);
  return 0;
}

int Find(const char *name) {
  for (int i = 0; i < 64; i++) {
    std::string dev = "/dev/input/event" + std::to_string(i);
    int fd = open(dev.c_str(), O_RDONLY);
    if (fd < 0) continue;
    char n[128] = {};
    ioctl(fd, EVIOCGNAME(sizeof(n) - 1), n);
    close(fd);
    if (std::strcmp(n, name) == 0) {
      std::printf("%s\n", dev.c_str());
      return 0;
    }
  }
  return 1;
}

int Events(const char *dev, long ms, long count) {
  int fd = open(dev, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    std::perror(dev);
    return 1;
  }
  // evdev keeps 32 key events for a reader; a burst at the line's rate
  // fills that in about 30 ms. A phone's input reader runs above the
  // ordinary tasks for that reason, and so does this one: at normal
  // priority the guest's kworkers (the very producers of the burst) and a
  // TCG vCPU shared with the host could hold it off for longer.
  sched_param sp{};
  sp.sched_priority = 50;
  if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) std::perror("lab_kbd events: SCHED_FIFO");
  const int64_t end = NowMs() + ms;
  long seen = 0;
  while (count <= 0 || seen < count) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      std::printf("gone\n");
      break;
    }
    input_event ev[64];
    ssize_t n = read(fd, ev, sizeof(ev));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENODEV) {
        std::printf("gone\n");
        break;
      }
      std::perror("read");
      return 1;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(ev[0]); i++) {
      // The reader fell behind and evdev threw its queue away: say so, a
      // check must not blame the driver for events it never saw.
      if (ev[i].type == EV_SYN && ev[i].code == SYN_DROPPED) std::printf("dropped\n");
      if (ev[i].type == EV_SYN) continue;
      std::printf("%u %u %d\n", ev[i].type, ev[i].code, ev[i].value);
      seen++;
    }
    std::fflush(stdout);
  }
  return 0;
}

int Write(const char *dev, unsigned type, unsigned code, int value) {
  int fd = open(dev, O_WRONLY);
  if (fd < 0) {
    std::perror(dev);
    return 1;
  }
  input_event ev{};
  ev.type = static_cast<uint16_t>(type);
  ev.code = static_cast<uint16_t>(code);
  ev.value = value;
  if (write(fd, &ev, sizeof(ev)) != static_cast<ssize_t>(sizeof(ev))) {
    std::perror("write");
    return 1;
  }
  return 0;
}

int Bits(const char *dev, unsigned type, bool state) {
  int fd = open(dev, O_RDONLY);
  if (fd < 0) {
    std::perror(dev);
    return 1;
  }
  std::vector<unsigned char> b(KEY_MAX / 8 + 1);
  int r = state ? ioctl(fd, EVIOCGKEY(b.size()), b.data()) : ioctl(fd, EVIOCGBIT(type, b.size()), b.data());
  if (r < 0) {
    std::perror("ioctl");
    return 1;
  }
  std::string out;
  for (size_t i = 0; i < b.size() * 8; i++)
    if (b[i / 8] & (1u << (i % 8))) out += (out.empty() ? "" : " ") + std::to_string(i);
  std::printf("%s\n", out.c_str());
  return 0;
}

long Ioctl(unsigned cmd, orvikkbd_ioctl_data *d) {
  int fd = open(kNode, O_RDWR);
  if (fd < 0) return -errno;
  long r = ioctl(fd, cmd, d);
  long e = r < 0 ? -errno : r;
  close(fd);
  return e;
}

void Hex(const uint8_t *b, size_t n, char sep) {
  for (size_t i = 0; i < n; i++) {
    if (i && sep) std::putchar(sep);
    std::printf("%02x", b[i]);
  }
}

int Info(const char *port, unsigned cmd) {
  orvikkbd_ioctl_data d{};
  d.device = port;
  long r = Ioctl(cmd, &d);
  if (r < 0) {
    std::printf("error %s\n", strerrorname_np(static_cast<int>(-r)));
    return 1;
  }
  std::printf("count %u\n", d.count);
  for (auto &m : d.modules) {
    std::printf("module %u %u %u %u 0x%02x %.26s ", m.address, m.status, m.pwr_state, m.hw_rev, m.hw_type,
                m.serial);
    Hex(m.fw_version, 4, '.');
    std::printf(" ");
    Hex(m.bl_version, 4, '.');
    std::printf("\n");
  }
  return 0;
}


// Each call with the expected outcome printed next to what happened; the
// check compares the whole list.
int Abuse() {
  const long page = sysconf(_SC_PAGESIZE);
  // Two pages, the second inaccessible: a record or a name that runs into
  // it faults half-way.
  auto *area = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (area == MAP_FAILED || mprotect(area + page, page, PROT_NONE) != 0) return 1;
  auto *ro = static_cast<char *>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (ro == MAP_FAILED) return 1;

  int fd = open(kNode, O_RDWR);
  if (fd < 0) {
    std::perror(kNode);
    return 1;
  }
  auto call = [&](const char *name, unsigned long cmd, void *arg) {
    long r = ioctl(fd, cmd, arg);
    std::printf("%s=%s\n", name, r < 0 ? strerrorname_np(errno) : "0");
  };
  orvikkbd_ioctl_data d{};
  call("null-record", ORVIKKBD_IOC_READ_MODINFO, nullptr);
  call("wild-record", ORVIKKBD_IOC_READ_MODINFO, reinterpret_cast<void *>(8));
  // The record straddles the end of the mapped page.
  auto *tail = reinterpret_cast<orvikkbd_ioctl_data *>(area + page - sizeof(d) / 2);
  call("record-into-hole", ORVIKKBD_IOC_READ_MODINFO, tail);
  d.device = nullptr;
  call("null-name", ORVIKKBD_IOC_READ_MODINFO, &d);
  d.device = reinterpret_cast<const char *>(16);
  call("wild-name", ORVIKKBD_IOC_READ_MODINFO, &d);
  char *edge = area + page - 2;
  std::memcpy(edge, "mb", 2);  // no terminator before the hole
  d.device = edge;
  call("name-into-hole", ORVIKKBD_IOC_READ_MODINFO, &d);
  d.device = "ttymxc1-and-much-more";
  call("long-name", ORVIKKBD_IOC_READ_MODINFO, &d);
  d.device = "";
  call("empty-name", ORVIKKBD_IOC_READ_MODINFO, &d);
  d.device = "ttyS1";
  call("vm-name", ORVIKKBD_IOC_READ_MODINFO, &d);
  d.device = "mb";
  call("unknown-cmd", _IOR('y', 9, orvikkbd_ioctl_data), &d);
  call("wrong-size", _IOR('y', 0, int), &d);
  call("other-type", _IOR('x', 0, orvikkbd_ioctl_data), &d);
  call("brightness-off-matrix", ORVIKKBD_IOC_SET_BRIGHTNESS, &d);
  // A record the kernel may read but not write back.
  std::memcpy(ro, &d, sizeof(d));
  mprotect(ro, page, PROT_READ);
  call("readonly-record", ORVIKKBD_IOC_READ_MODINFO, ro);
  call("good", ORVIKKBD_IOC_READ_MODINFO, &d);
  close(fd);
  return 0;
}

int MkFw(const char *file, long size, const uint8_t v[4]) {
  std::vector<uint8_t> img(static_cast<size_t>(size));
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 7 + 3);
  if (size < 148) return 1;
  std::memcpy(&img[144], v, 4);
  FILE *f = std::fopen(file, "wb");
  if (!f || std::fwrite(img.data(), 1, img.size(), f) != img.size() || std::fclose(f) != 0) {
    std::perror(file);
    return 1;
  }
  return 0;
}

int Dhsg(const std::string &what, const char *byte) {
  int fd = open("/dev/kest/dhsg", O_RDWR);
  if (fd < 0) {
    std::perror("/dev/kest/dhsg");
    return 1;
  }
  long r;
  __u32 capture = 0;
  if (what == "read") {
    r = ioctl(fd, KESTDHSG_IOC_READ_TEST, &capture);
  } else if (what == "send" && byte) {
    __u8 b = static_cast<__u8>(Num(byte));
    r = ioctl(fd, KESTDHSG_IOC_SEND_TEST, &b);
  } else if (what == "bad") {
    r = ioctl(fd, KESTDHSG_IOC_READ_TEST, reinterpret_cast<void *>(8));
  } else {
    r = ioctl(fd, _IOW(KESTDHSG_IOC_TYPE, 7, __u8), &capture);
  }
  if (r < 0)
    std::printf("%s\n", strerrorname_np(errno));
  else if (what == "read")
    std::printf("0x%x\n", capture);
  else
    std::printf("0\n");
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  std::string c = argv[1];
  if (c == "attach" && argc == 4) return Attach(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 16)));
  if (c == "find" && argc == 3) return Find(argv[2]);
  if (c == "hangup" && argc == 3) return Hangup(argv[2]);
  if (c == "events" && (argc == 4 || argc == 5)) return Events(argv[2], Num(argv[3]), argc == 5 ? Num(argv[4]) : 0);
  if (c == "write" && argc == 6)
    return Write(argv[2], static_cast<unsigned>(Num(argv[3])), static_cast<unsigned>(Num(argv[4])),
                 static_cast<int>(Num(argv[5])));
  if (c == "bits" && argc == 4) return Bits(argv[2], static_cast<unsigned>(Num(argv[3])), false);
  if (c == "keys" && argc == 3) return Bits(argv[2], 0, true);
  if (c == "info" && argc == 3) return Info(argv[2], ORVIKKBD_IOC_READ_MODINFO);
  if (c == "reset" && argc == 3) return Info(argv[2], ORVIKKBD_IOC_RESET_LINE);
  if (c == "abuse" && argc == 2) return Abuse();
  if (c == "mkfw" && argc == 8) {
    uint8_t v[4];
    for (int i = 0; i < 4; i++) v[i] = static_cast<uint8_t>(Num(argv[4 + i]));
    return MkFw(argv[2], Num(argv[3]), v);
  }
  if (c == "dhsg" && (argc == 3 || argc == 4)) return Dhsg(argv[2], argc == 4 ? argv[3] : nullptr);
  return Usage();
}
