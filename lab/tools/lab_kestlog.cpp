// Guest-side tool of the logger checks: the logging client's device path
// (level page, write request) against the real logger module, and the
// device's answers to requests the client never makes.
//
//   lab_kestlog page              the page's layout ids, as the client maps it
//   lab_kestlog get CAT           the level the client reads for CAT
//   lab_kestlog set CAT LEVEL     set through the client's mapping
//   lab_kestlog active CAT LEVEL  1 or 0
//   lab_kestlog log CAT LEVEL TEXT   one line through the client ("\n" splits)
//   lab_kestlog long CAT N        a line of N characters (cut at 863)
//   lab_kestlog hold SECONDS      keep the page mapped (prints "mapped")
//   lab_kestlog abuse             bad requests; one "case=errno-name" line each
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestlog.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: lab_kestlog page|get|set|active|log|long|hold|abuse ...\n");
  return 2;
}

auto Cat(const char *s) { return static_cast<kestlog_category_t>(std::strtol(s, nullptr, 0)); }
auto Lvl(const char *s) { return static_cast<kestlog_level_t>(std::strtol(s, nullptr, 0)); }

int Page() {
  if (!kestlog_level_mem_init(true)) {
    std::printf("no page\n");
    return 1;
  }
  std::printf("%08x %08x\n", kestlog_level_mem.ptr->layout_id, kestlog_level_mem.ptr->category_layout_id);
  return 0;
}

int Abuse() {
  int fd = open("/dev/kest/logger", O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    std::perror("/dev/kest/logger");
    return 1;
  }
  auto report = [](const char *name, long r) { std::printf("%s=%s\n", name, r < 0 ? strerrorname_np(errno) : "0"); };
  const long page = sysconf(_SC_PAGESIZE);
  // A record running into an inaccessible page.
  auto *area = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (area == MAP_FAILED || mprotect(area + page, page, PROT_NONE) != 0) return 1;

  kestlog_message_buf_t b;
  // Through a pointer: clang refuses to capture a struct with a flexible array member.
  auto *bp = &b;
  auto fresh = [bp](const char *text) {
    kestlog_message_init(&bp->message, LCE_KESTLOG, KESTLOG_LEVEL_ERROR, 0);
    kestlog_message_printf(&bp->message, sizeof(*bp), "%s", text);
  };
  report("null-record", ioctl(fd, KESTLOG_IOCTL_WRITE, nullptr));
  report("wild-record", ioctl(fd, KESTLOG_IOCTL_WRITE, reinterpret_cast<void *>(8)));
  fresh("lab: record header into a hole");
  std::memcpy(area + page - 20, &b, 20);
  report("header-into-hole", ioctl(fd, KESTLOG_IOCTL_WRITE, area + page - 20));
  fresh("lab: text into a hole");
  b.message.string_len = 200;  // more text than is mapped after the header
  std::memcpy(area + page - 36 - 10, &b, 36 + 10);
  report("text-into-hole", ioctl(fd, KESTLOG_IOCTL_WRITE, area + page - 36 - 10));
  fresh("lab: too long");
  b.message.string_len = 5000;
  report("overlong", ioctl(fd, KESTLOG_IOCTL_WRITE, &b));
  fresh("lab: no such category");
  b.message.category = static_cast<kestlog_category_t>(9999);
  report("bad-category", ioctl(fd, KESTLOG_IOCTL_WRITE, &b));
  fresh("lab: no such level");
  b.message.level = static_cast<kestlog_level_t>(-3);
  report("bad-level", ioctl(fd, KESTLOG_IOCTL_WRITE, &b));
  fresh("lab: unknown request");
  report("unknown-cmd", ioctl(fd, _IOW(0xA4, 1, uint32_t), &b));
  report("map-offset", mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, page) == MAP_FAILED ? -1 : 0);
  report("map-two-pages", mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED ? -1 : 0);
  report("map-private", mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) == MAP_FAILED ? -1 : 0);
  fresh("lab: abuse survived");
  report("good", ioctl(fd, KESTLOG_IOCTL_WRITE, &b));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  std::string c = argv[1];
  if (c == "page" && argc == 2) return Page();
  if (c == "get" && argc == 3) {
    std::printf("%d\n", kestlog_level_get(&kestlog_level_mem, Cat(argv[2])));
    return 0;
  }
  if (c == "set" && argc == 4) {
    kestlog_level_set(&kestlog_level_mem, Cat(argv[2]), Lvl(argv[3]));
    return 0;
  }
  if (c == "active" && argc == 4) {
    std::printf("%d\n", kestlog_level_is_active(&kestlog_level_mem, Cat(argv[2]), Lvl(argv[3])) ? 1 : 0);
    return 0;
  }
  if (c == "log" && argc == 5) {
    std::string text = argv[4];
    for (size_t p; (p = text.find("\\n")) != std::string::npos;) text.replace(p, 2, "\n");
    kestlog_message(Cat(argv[2]), Lvl(argv[3]), 0, "%s", text.c_str());
    return 0;
  }
  if (c == "long" && argc == 4) {
    std::string text(static_cast<size_t>(std::strtoul(argv[3], nullptr, 0)), 'x');
    kestlog_message(Cat(argv[2]), KESTLOG_LEVEL_ERROR, 0, "long:%s", text.c_str());
    return 0;
  }
  if (c == "hold" && argc == 3) {
    if (!kestlog_level_mem_init(true)) return 1;
    std::printf("mapped\n");
    std::fflush(stdout);
    sleep(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)));
    return 0;
  }
  if (c == "abuse" && argc == 2) return Abuse();
  return Usage();
}
