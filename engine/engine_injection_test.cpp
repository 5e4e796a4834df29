// Failed starts driven through the platform's fault injection seams: a thread,
// the wake event or a queue semaphore that cannot be created. Each must leave
// nothing behind: no thread, no state, no buffered item (AddressSanitizer's
// leak check covers the memory), in the order of teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/support/engine_fixture.h"
#include "platform/fault_injection.h"

using namespace testing_support;
namespace fi = platform::fault_injection;


namespace {

using testing_support::count_threads;
using testing_support::count_threads_at_rest;

// The checks below mean something only if the count sees a thread come and go.
TEST(engine_injection_thread_count, sees_a_running_thread) {
  const auto before = count_threads_at_rest();
  if (!before) GTEST_SKIP() << "this system offers no count of a process's threads";
  // Held until the count is taken. (No std::latch: its waits can sleep
  // through the wake-up in the MinGW runtime.)
  std::mutex hold;
  std::unique_lock<std::mutex> held(hold);
  std::atomic<bool> started{false};
  std::thread probe([&] {
    started.store(true);
    std::lock_guard<std::mutex> wait_for_release(hold);
  });
  const bool probe_started = wait_until([&] { return started.load(); }, std::chrono::seconds(30));
  const auto running = count_threads();
  held.unlock();
  probe.join();
  ASSERT_TRUE(probe_started);
  EXPECT_EQ(running, *before + 1);
  // A joined thread may stay listed for a moment while the kernel ends it.
  EXPECT_TRUE(wait_until([&] { return count_threads() == before; }, std::chrono::seconds(10)));
}

struct injection_case {
  const char* name;
  fi::call kind;
  long index;  // which call of that kind fails
};
void PrintTo(const injection_case& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t workers = 4;

// Each state's top-level code queues one item before the queue exists; a
// failed start must free them all unhandled. Each worker state
// writes its own file (appends from several threads to one file can overwrite
// each other on Windows), and every state's close line tells how many on_work
// calls had ended by then.
const std::string script = "WORKERS = " + std::to_string(workers) + R"(
local function work_done()
  local n = 0
  for i = 1, WORKERS do n = n + count_lines("work_" .. i) end
  return n
end
local proxy = newproxy(true)
getmetatable(proxy).__gc = function() append("order", "close " .. state_id .. " after " .. work_done()) end
keep_proxy = proxy
append("order", "load " .. state_id)

add_work({from = tostring(state_id)})
function on_work(t)
  local until_ = os.clock() + 0.01
  while os.clock() < until_ do end
  append("work_" .. state_id, "work " .. t.from)
end
)";

class engine_injection_test : public testing_support::engine_fixture,
                              public ::testing::WithParamInterface<injection_case> {
 protected:
  void TearDown() override {
    fi::reset();
    engine_fixture::TearDown();
  }

  // Every state loaded in build order, closed workers first, each close
  // after `handled` on_work calls had ended.
  static std::vector<std::string> closes_after(std::size_t handled) {
    std::vector<std::string> order;
    for (int id : {0, 1, 2, 3, 4}) order.push_back("load " + std::to_string(id));
    for (int id : {1, 2, 3, 4, 0}) order.push_back("close " + std::to_string(id) + " after " + std::to_string(handled));
    return order;
  }
  // The work lines of every worker state, sorted.
  std::vector<std::string> work_lines() const {
    std::vector<std::string> all;
    for (std::uint64_t i = 1; i <= workers; ++i) {
      const auto some = lines("work_" + std::to_string(i));
      all.insert(all.end(), some.begin(), some.end());
    }
    std::sort(all.begin(), all.end());
    return all;
  }
};

TEST_P(engine_injection_test, failed_start_releases_everything_in_order) {
  const auto& c = GetParam();
  const std::optional<std::size_t> threads_before = count_threads_at_rest();
  if (!threads_before) std::cout << "note: no count of threads here; thread counts are not checked\n";

  fi::fail_at(c.kind, c.index);
  start_script(script, workers, 1000, false);
  fi::reset();

  // A joined thread may stay listed for a moment while the kernel ends it.
  if (threads_before) {
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads_before; }, std::chrono::seconds(10)))
        << "a thread outlived the failed start: " << ::testing::PrintToString(count_threads());
  }
  // What the states queued is freed unhandled, even by workers that had
  // started: a service that never ran has no script effects.
  EXPECT_EQ(lines("order"), closes_after(0));
  EXPECT_EQ(work_lines(), std::vector<std::string>{});

  engine_stop();  // after a failed start: nothing to do
  EXPECT_EQ(lines("order"), closes_after(0));

  // Nothing stale is left: the same engine starts and stops normally.
  for (const char* name : {"order", "built", "work_1", "work_2", "work_3", "work_4"}) {
    std::filesystem::remove(dir.file(name));
  }
  start_script(script, workers);
  ASSERT_TRUE(wait_until([&] { return work_lines().size() == workers + 1; })) << ::testing::PrintToString(work_lines());
  engine_stop();
  if (threads_before) {
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads_before; }, std::chrono::seconds(10)))
        << "a thread outlived engine_stop: " << ::testing::PrintToString(count_threads());
  }
  EXPECT_EQ(lines("order"), closes_after(workers + 1));
}

INSTANTIATE_TEST_SUITE_P(
    failures, engine_injection_test,
    ::testing::Values(injection_case{"worker_0_thread", fi::call::thread_start, 0},
                      injection_case{"worker_1_thread", fi::call::thread_start, 1},
                      injection_case{"worker_2_thread", fi::call::thread_start, 2},
                      injection_case{"last_worker_thread", fi::call::thread_start, workers - 1},
                      injection_case{"wake_thread", fi::call::thread_start, workers},
                      injection_case{"wake_event", fi::call::event_create, 0},
                      injection_case{"queue_items_semaphore", fi::call::semaphore_create, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
