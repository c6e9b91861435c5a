// gtest-port.h: GoogleTest's configuration hook, for the win32-thread
// mingw-w64 compiler that builds the Windows program and its tests.
//
// That compiler's C++ library has no std::mutex or std::condition_variable
// (an XP-compatible runtime without winpthreads), and GoogleTest builds its
// `Notification` from them. Everything else of GoogleTest's thread support
// uses Windows' own primitives. `Notification` only serves GoogleTest's own
// thread tests; an atomic flag does its job without the missing classes.
#pragma once

#include <atomic>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { notified_.store(true, std::memory_order_release); }
  void WaitForNotification() {
    while (!notified_.load(std::memory_order_acquire)) {
    }
  }

private:
  std::atomic<bool> notified_{false};
};

} // namespace internal
} // namespace testing
