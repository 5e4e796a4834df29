// Failed starts driven through the platform's fault injection seams: a thread,
// the wake event or a queue semaphore that cannot be created. Each must leave
// nothing behind: no thread, no state, no buffered item (AddressSanitizer's
// leak check covers the memory), in the order of teardown.
//
// The seams exist in the POSIX platform layer only; <unistd.h> keeps this file
// out of the Windows build.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/fault_injection.h"

using namespace testing_support;
namespace fi = platform::fault_injection;

namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct injection_case {
  const char* name;
  fi::call kind;
  long index;                   // which call of that kind fails
  std::size_t workers_started;  // worker threads running when the failure comes
};

constexpr std::uint64_t workers = 4;

// Each state's top-level code queues one item before the queue exists; the
// workers that did start take them, the rest must be freed. The order file
// shows that every on_work call ended before the first state was closed.
const std::string script = std::string(engine_testing::record_close) + R"(
add_work({from = tostring(state_id)})
function on_work(t)
  local until_ = os.clock() + 0.01
  while os.clock() < until_ do end
  append("order", "work " .. t.from)
end
function on_wake() append("order", "wake") end
)";

class engine_injection_test : public engine_testing::engine_fixture,
                              public ::testing::WithParamInterface<injection_case> {
 protected:
  void TearDown() override {
    fi::reset();
    engine_fixture::TearDown();
  }
};

TEST_P(engine_injection_test, failed_start_releases_everything_in_order) {
  const auto& c = GetParam();
  const std::size_t threads_before = thread_count();

  fi::fail_at(c.kind, c.index);
  start_script(script, workers, 1000, false);
  fi::reset();

  EXPECT_EQ(thread_count(), threads_before) << "a thread outlived the failed start";
  const auto order = lines("order");
  std::vector<std::string> expected{"load 0", "load 1", "load 2", "load 3", "load 4"};
  // Started workers drain what the states queued; with none started it is freed unseen.
  const std::size_t handled = c.workers_started > 0 ? workers + 1 : 0;
  ASSERT_EQ(order.size(), expected.size() + handled + workers + 1) << ::testing::PrintToString(order);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(order[i], expected[i]);
  std::vector<std::string> work(order.begin() + 5, order.begin() + 5 + static_cast<long>(handled));
  std::sort(work.begin(), work.end());
  std::vector<std::string> expected_work;
  for (std::size_t i = 0; i < handled; ++i) expected_work.push_back("work " + std::to_string(i));
  EXPECT_EQ(work, expected_work);
  EXPECT_EQ(std::vector<std::string>(order.end() - 5, order.end()),
            (std::vector<std::string>{"close 1", "close 2", "close 3", "close 4", "close 0"}));

  engine_stop();  // after a failed start: nothing to do
  EXPECT_EQ(lines("order").size(), order.size());

  // Nothing stale is left: the same engine starts and stops normally.
  for (const char* name : {"order", "built"}) std::filesystem::remove(dir.file(name));
  start_script(script, workers);
  ASSERT_TRUE(wait_until([&] {
    const auto now = lines("order");
    return std::count_if(now.begin(), now.end(), [](const std::string& l) { return l.rfind("work ", 0) == 0; }) == 5;
  }));
  engine_stop();
  EXPECT_EQ(thread_count(), threads_before);
  const auto second = lines("order");
  EXPECT_EQ(std::vector<std::string>(second.end() - 5, second.end()),
            (std::vector<std::string>{"close 1", "close 2", "close 3", "close 4", "close 0"}));
}

INSTANTIATE_TEST_SUITE_P(
    failures, engine_injection_test,
    ::testing::Values(injection_case{"worker_0_thread", fi::call::thread_start, 0, 0},
                      injection_case{"worker_1_thread", fi::call::thread_start, 1, 1},
                      injection_case{"worker_2_thread", fi::call::thread_start, 2, 2},
                      injection_case{"last_worker_thread", fi::call::thread_start, workers - 1, workers - 1},
                      injection_case{"wake_thread", fi::call::thread_start, workers, workers},
                      injection_case{"wake_event", fi::call::event_create, 0, 0},
                      injection_case{"queue_lock_semaphore", fi::call::semaphore_create, 0, 0},
                      injection_case{"queue_items_semaphore", fi::call::semaphore_create, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
