// Helpers of the platform tests: debug output captured into a file, and waits with
// a generous bound, so that a call that wrongly blocks fails the test instead of
// hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/debug.h"
#include "test_env.h"

namespace kovatest {

// Opens debug support (without console) onto a file in its own directory with the
// given categories, and puts debug support back in its state at load afterwards.
class DebugCapture {
 public:
  explicit DebugCapture(uint32_t mask) {
    DebugResetState();
    open_ = DebugSupportOpen(nullptr, path_.c_str(), -1) > 0;
    DebugSetCategoryMask(mask);
  }
  ~DebugCapture() { DebugResetState(); }
  DebugCapture(const DebugCapture &) = delete;
  DebugCapture &operator=(const DebugCapture &) = delete;

  bool open() const { return open_; }
  std::string Text() const { return ReadFile(path_); }
  bool Contains(const std::string &text) const { return Text().find(text) != std::string::npos; }

 private:
  TempDir dir_;
  std::string path_ = dir_ / "debug.txt";
  bool open_ = false;
};

#define KOVA_REQUIRE_DEBUG(capture) ASSERT_TRUE((capture).open()) << "debug support did not open"

// The bound for work that must finish; far beyond any normal run.
constexpr auto kMustFinish = std::chrono::seconds(10);

// Runs work on its own thread and reports whether it finished within the bound. A
// thread that stays blocked is left behind (detached) so that the test can fail.
inline bool FinishesInTime(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(kMustFinish) == std::future_status::ready;
}

// Polls condition every millisecond until it holds or the bound passes.
inline bool Eventually(const std::function<bool()> &condition) {
  const auto end = std::chrono::steady_clock::now() + kMustFinish;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A short look at a thread that should be blocked: true when flag stayed false. It can
// miss a fault on a slow machine, never invent one.
inline bool StaysFalse(const std::atomic<bool> &flag) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !flag.load();
}

}  // namespace kovatest
