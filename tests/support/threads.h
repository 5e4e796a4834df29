#pragma once
// Threads in tests: starting a group together, and running a body on its own
// thread whose end a test waits for with a deadline instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_support {

// Lets a group of threads start together. Not std::latch: its waits go
// through std::atomic::wait, which can sleep through the last arrival in the
// MinGW runtime the Windows build uses.
class start_gate {
 public:
  explicit start_gate(int threads) : waiting_for_(threads) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_for_ <= 0) {
      all_arrived_.notify_all();
    } else {
      all_arrived_.wait(lock, [this] { return waiting_for_ <= 0; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  int waiting_for_;
};

// Runs `body` on its own thread and records how it ended: returned, or the
// outcome that `classify` gives the exception it threw (classify rethrows it
// with `throw;` inside a try block). The destructor waits for the end, and
// aborts the test program if the body never ends.
template <class Outcome>
class waiter {
 public:
  waiter(std::function<void()> body, Outcome running, Outcome returned, std::function<Outcome()> classify)
      : result_(running), running_(running), thread_([this, returned, body = std::move(body), classify] {
          Outcome result = returned;
          try {
            body();
          } catch (...) {
            result = classify();
          }
          std::lock_guard<std::mutex> g(m_);
          result_ = result;
          cv_.notify_all();
        }) {}

  ~waiter() {
    if (!ended_within(std::chrono::seconds(30))) {
      std::fprintf(stderr, "a waiting thread never ended\n");
      std::abort();
    }
    thread_.join();
  }
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;

  bool ended_within(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [this] { return result_ != running_; });
  }

  Outcome result() {
    std::lock_guard<std::mutex> g(m_);
    return result_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Outcome result_;
  const Outcome running_;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace testing_support
