#pragma once
// Helpers shared by the script host's tests, the same on every system.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/debug_output.h"
#include "platform/thread_id.h"
#include "script/debug_log.h"
#include "script/work_item.h"

namespace script_test {

using entries = std::vector<std::pair<std::string, std::string>>;

// A fresh folder in the system's temporary folder, removed at the end. Its
// name is kept short so that Lua's chunk names (cut at 60 characters) hold
// the whole path of a script in it.
class temp_dir {
 public:
  temp_dir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = base / ("qm" + std::to_string(random() % 1000000));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate.string();
        return;
      }
    }
    throw std::runtime_error("no fresh folder in " + base.string());
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Writes bytes to a file in the folder and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Installs a work_sink that keeps every item, and clears work_sink again.
class item_collector {
 public:
  item_collector() {
    // Owns the item before anything can throw: a sink frees what it cannot queue.
    work_sink = [this](work_item* item) {
      std::unique_ptr<work_item> owned(item);
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(owned));
    };
  }
  ~item_collector() { work_sink = nullptr; }
  item_collector(const item_collector&) = delete;
  item_collector& operator=(const item_collector&) = delete;

  std::vector<std::unique_ptr<work_item>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(items_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<work_item>> items_;
};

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

using lines = std::vector<std::string>;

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

// What debug_log puts before the text on the thread with identifier `id`.
inline std::string prefix(std::uint32_t id) { return "[" + std::to_string(id) + "] "; }

// Two threads, started together, write `lines_per_thread` long lines each
// through debug_log; `finish` returns what the capture saw, one entry per
// output. Every entry must be one thread's whole line, each as often as it
// was written.
template <class Finish>
void expect_two_writers_whole(int lines_per_thread, Finish finish) {
  const std::string body_a(2000, 'a'), body_b(2000, 'b');
  std::uint32_t id_a = 0, id_b = 0;
  {
    start_gate start(2);
    auto writer = [&](const std::string& body, std::uint32_t& id) {
      id = platform::current_thread_id();
      start.arrive_and_wait();
      for (int i = 0; i < lines_per_thread; ++i) debug_log(body);
    };
    std::thread a(writer, std::cref(body_a), std::ref(id_a));
    std::thread b(writer, std::cref(body_b), std::ref(id_b));
    a.join();
    b.join();
  }
  ASSERT_NE(id_a, id_b);
  const std::string expected_a = prefix(id_a) + body_a + "\n";
  const std::string expected_b = prefix(id_b) + body_b + "\n";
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

}  // namespace script_test
