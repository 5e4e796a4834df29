#pragma once
// Reading the debug output lines in tests, the same way on every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/thread_id.h"
#include "script/debug_log.h"
#include "tests/support/threads.h"

namespace testing_support {

using lines = std::vector<std::string>;

// Takes every debug output line, one entry per call, in place of the
// operating system's stream, until finish(). One at a time per process.
class debug_capture {
 public:
  debug_capture() {
    {
      std::lock_guard<std::mutex> lock(mutex());
      if (active() != nullptr) throw std::logic_error("debug output is already captured");
      active() = this;
    }
    platform::debug_output_observer.store(&observe);
  }
  ~debug_capture() { finish(); }
  debug_capture(const debug_capture&) = delete;
  debug_capture& operator=(const debug_capture&) = delete;

  // Stops capturing (call it once every writing thread has ended) and
  // returns the lines in the order they came.
  const std::vector<std::string>& finish() {
    std::lock_guard<std::mutex> lock(mutex());
    if (active() == this) {
      platform::debug_output_observer.store(nullptr);
      active() = nullptr;
    }
    return lines_;
  }

 private:
  static void observe(const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    if (active() != nullptr) active()->lines_.emplace_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static debug_capture*& active() {
    static debug_capture* a = nullptr;
    return a;
  }

  std::vector<std::string> lines_;
};

// What debug_log puts before the text on the thread with identifier `id`.
inline std::string prefix(std::uint32_t id) { return "[" + std::to_string(id) + "] "; }

// Two threads, started together, write `lines_per_thread` long lines each
// through `write(body)`, which writes one line made from body on the calling
// thread and returns the output entry that line must give; `finish` returns
// what the capture saw, one entry per output. Every entry must be one
// thread's whole line, each as often as it was written.
template <class Write, class Finish>
void expect_two_writers_whole(int lines_per_thread, Write write, Finish finish) {
  const std::string body_a(2000, 'a'), body_b(2000, 'b');
  std::string expected_a, expected_b;
  {
    start_gate start(2);
    auto writer = [&](const std::string& body, std::string& expected) {
      start.arrive_and_wait();
      for (int i = 0; i < lines_per_thread; ++i) expected = write(body);
    };
    std::thread a(writer, std::cref(body_a), std::ref(expected_a));
    std::thread b(writer, std::cref(body_b), std::ref(expected_b));
    a.join();
    b.join();
  }
  ASSERT_NE(expected_a, expected_b);
  int count_a = 0, count_b = 0, other = 0;
  for (const auto& entry : finish()) {
    if (entry == expected_a) ++count_a;
    else if (entry == expected_b) ++count_b;
    else ++other;
  }
  EXPECT_EQ(count_a, lines_per_thread);
  EXPECT_EQ(count_b, lines_per_thread);
  EXPECT_EQ(other, 0);
}

// Writes one line through debug_log; the entry it gives.
inline std::string log_line(const std::string& body) {
  debug_log(body);
  return prefix(platform::current_thread_id()) + body + "\n";
}

}  // namespace testing_support
