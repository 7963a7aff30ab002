// Test fixture for the headset driver: a fresh simulated kernel per test,
// a headset-base emulator on the chosen board's lines, the driver loaded.
// TearDown unloads it and checks that nothing leaked, that every line and
// interrupt was given back, and that no kernel rule was broken on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dhsg_emulator.h"
#include "dhsg_probe.h"
#include "hostk.h"
#include "kesttvr_dhsg_ioctl.h"

namespace dhsgtest {

constexpr const char *kInput = "Telvaro-DHSG";
constexpr const char *kPelka = "kest,imx6d-pelka";
constexpr const char *kSarno = "kest,am335x-sarno";
constexpr const char *kTamir = "kest,am335x-tamir";
constexpr int kCatDhsg = 130;
constexpr unsigned kEvKey = 0x01, kEvSw = 0x05, kEvSnd = 0x12;
constexpr unsigned kKeyA = 30;
constexpr unsigned kSwMic = 0x04, kSwHeadphone = 0x02;
constexpr unsigned kSndBell = 0x01, kSndTone = 0x02;
constexpr uint64_t kUs = 1000, kMs = 1000000;

struct Ev {
  unsigned type, code;
  int value;
  bool operator==(const Ev &o) const { return type == o.type && code == o.code && value == o.value; }
};
inline std::ostream &operator<<(std::ostream &o, const Ev &e) {
  return o << "{" << e.type << "," << e.code << "," << e.value << "}";
}

class DhsgTest : public ::testing::Test {
 protected:
  void SetUp() override { UseBoard(kPelka); }

  void TearDown() override {
    if (loaded_) Unload();
    base_.reset();
    EXPECT_EQ(hostk_kmalloc_live(), 0u) << "allocations left after unload";
    EXPECT_FALSE(hostk_input_registered(kInput));
    EXPECT_FALSE(hostk_devnode_exists("kest", "dhsg"));
    char *proc = hostk_proc_read("kest", "dhsg");
    EXPECT_EQ(proc, nullptr) << "proc entry left after unload";
    std::free(proc);
    for (unsigned g : {36u, 32u, 168u, 13u, 23u, 22u})
      EXPECT_EQ(hostk_gpio_label(g), nullptr) << "GPIO " << g << " still requested";
    for (size_t i = 0; i < hostk_violation_count(); i++) ADD_FAILURE() << "kernel rule broken: " << hostk_violation(i);
  }

  // A fresh kernel on that board, the base on its lines (before the load,
  // so the lines idle as they would with a base connected).
  void UseBoard(const char *board) {
    base_.reset();
    hostk_reset();
    hostk_set_board(board);
    board_ = board ? board : "";
    base_ = std::make_unique<dhsgemu::Base>(dhsgemu::LinesOf(board_));
  }

  void Load() {
    ASSERT_EQ(hostk_insmod_kest_dhsg(), 0);
    loaded_ = true;
  }
  void Unload() {
    hostk_rmmod_kest_dhsg();
    loaded_ = false;
  }
  // Loaded with a headset attached and its first evaluation done (the
  // detect timer runs 100 ticks after load), its 0x11 sent.
  void LoadAttached() {
    base_->Plug(true);
    Load();
    Advance(1100 * kMs);
  }

  static void Advance(uint64_t ns) { hostk_advance_ns(ns); }

  // The test command: returns the submission result.
  long SendTest(uint8_t cmd) { return hostk_devnode_ioctl("kest", "dhsg", KESTDHSG_IOC_SEND_TEST, &cmd); }
  uint32_t ReadTest(long *ret = nullptr) {
    uint32_t v = 0xdeadbeef;
    long r = hostk_devnode_ioctl("kest", "dhsg", KESTDHSG_IOC_READ_TEST, &v);
    if (ret) *ret = r;
    return v;
  }

  // Events the driver reported (EV_SYN left out); passed_only: those the
  // input core hands on to user space.
  static std::vector<Ev> Events(bool passed_only = true) {
    std::vector<Ev> v;
    for (size_t i = 0; i < hostk_input_event_count(); i++) {
      auto *e = hostk_input_event_get(i);
      if (e->type == 0) continue;
      if (passed_only && !e->passed) continue;
      v.push_back({e->type, e->code, e->value});
    }
    return v;
  }
  static bool Logged(const std::string &text, size_t from = 0) { return hostk_log_find(text.c_str(), from) >= 0; }
  static size_t CountLogged(const std::string &text) {
    size_t n = 0;
    for (long i = hostk_log_find(text.c_str(), 0); i >= 0; i = hostk_log_find(text.c_str(), static_cast<size_t>(i) + 1)) n++;
    return n;
  }
  static size_t ErrorLines() {
    size_t n = 0;
    for (size_t i = 0; i < hostk_log_count(); i++)
      if (hostk_log_get(i)->category == kCatDhsg && hostk_log_get(i)->level == 1) n++;
    return n;
  }
  // A request written to the input device by user space: the handler's
  // result, or 1000 + the core's answer when it did not reach the handler.
  static int UserEvent(unsigned type, unsigned code, int value) {
    int r = 12345;
    int d = hostk_input_write(kInput, type, code, value, &r);
    return d == 0 ? r : 1000 + d;
  }
  static std::vector<std::string> Traces() {
    std::vector<std::string> v;
    for (size_t i = 0; i < hostk_trace_count(); i++) {
      auto *t = hostk_trace_get(i);
      v.push_back(std::string(t->system) + ":" + t->name + ": " + t->text);
    }
    return v;
  }
  std::string Proc() {
    char *t = hostk_proc_read("kest", "dhsg");
    std::string s = t ? t : "<missing>";
    std::free(t);
    return s;
  }
  dhsgemu::Base &base() { return *base_; }

  std::string board_;
  std::unique_ptr<dhsgemu::Base> base_;
  bool loaded_ = false;
};

}  // namespace dhsgtest
