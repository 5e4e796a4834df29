/*
 * Runs the engine through whole start and stop cycles driven by small Lua scripts, and checks what
 * the scripts wrote to files in the fixture's folder. The covered areas are state build and
 * teardown order, failed starts, the worker_num limit, queue order and draining, add_work from
 * closing states or with a failing push, stops during or between on_wake calls, per-worker thread
 * identifiers and many workers. Each test starts through start_script with a script, a worker
 * count and optionally a wake interval, passing false where the start fails, and reads the results
 * back with lines or has_lines.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "config/config.h"
#include "tests/support/engine_fixture.h"
#include "platform/fault_injection.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using engine_test = testing_support::engine_fixture;
using testing_support::prelude;
using testing_support::record_close;

// The main state 0 is built first, then workers 1 to 3; teardown closes the workers in build order
// and the main state last.
TEST_F(engine_test, builds_main_then_workers_and_tears_down_workers_in_order_then_main) {
  start_script(record_close, 3);
  engine_stop();
  EXPECT_EQ(lines("order"), (std::vector<std::string>{"load 0", "load 1", "load 2", "load 3", "close 1", "close 2",
                                                      "close 3", "close 0"}));
}

// Builds are 0, 1, 2, 3, 4, so state_id 4 is worker state 3.
TEST_F(engine_test, failed_worker_state_releases_earlier_workers_then_main) {
  // Worker state 3 is the fifth state built.
  start_script(std::string(record_close) + "if state_id == 4 then error('boom') end\n", 6, 1000, false);
  // The failing state writes its load line before it raises, closes at once, and then the states
  // built before it close, workers first and main last; states 5 and 6 are never built.
  EXPECT_EQ(lines("order"), (std::vector<std::string>{"load 0", "load 1", "load 2", "load 3", "load 4", "close 4",
                                                      "close 1", "close 2", "close 3", "close 0"}));
}

TEST_F(engine_test, main_chunk_error_builds_no_worker_state) {
  // The main state's chunk raises, so the start stops before any worker state and only state 0 is
  // listed as built.
  start_script("error('broken at the top')\n", 4, 1000, false);
  EXPECT_EQ(lines("built"), (std::vector<std::string>{"0"}));
}

TEST_F(engine_test, worker_num_beyond_the_limit_fails_cleanly) {
  // The largest uint64_t also makes the total 1 + worker_num wrap to 0; in both cases only the
  // main state is loaded and closed.
  for (std::uint64_t workers : {max_worker_num + 1, std::numeric_limits<std::uint64_t>::max()}) {
    // Cleared on each pass so the check sees only this start's lines.
    std::filesystem::remove(dir.file("order"));
    std::filesystem::remove(dir.file("built"));
    start_script(record_close, workers, 1000, false);
    EXPECT_EQ(lines("order"), (std::vector<std::string>{"load 0", "close 0"})) << workers;
  }
}

TEST_F(engine_test, one_worker_takes_items_in_add_work_order) {
  // The queued global keeps later on_wake calls from adding again, so exactly three items exist.
  start_script(R"(
function on_wake()
  if not queued then queued = true; for i = 1, 3 do add_work({n = i}) end end
end
function on_work(t) append("work", t.n) end
)",
               1);
  // With one worker, items come off the queue in add_work order.
  ASSERT_TRUE(wait_until([&] { return has_lines("work", 3); }));
  EXPECT_EQ(lines("work"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(engine_test, items_queued_at_stop_all_reach_on_work_before_stop_returns) {
  // Each item spins 2 ms on two workers, about 200 ms in all, so the stop comes while most items
  // still wait.
  start_script(R"(
function on_wake()
  if not queued then queued = true; for i = 1, 200 do add_work({n = i}) end; append("queued", "yes") end
end
function on_work(t)
  local until_ = os.clock() + 0.002
  while os.clock() < until_ do end
  append("work-" .. state_id, t.n)
end
)",
               2);
  ASSERT_TRUE(wait_until([&] { return has_lines("queued", 1); }));
  engine_stop();
  // A multiset also catches an item that was handled twice.
  std::multiset<int> seen;
  for (const char* name : {"work-1", "work-2"})
    for (const auto& line : lines(name)) seen.insert(std::stoi(line));
  std::multiset<int> expected;
  for (int i = 1; i <= 200; ++i) expected.insert(i);
  EXPECT_EQ(seen, expected);
}

TEST_F(engine_test, items_added_by_top_level_code_reach_the_queue_once_per_state) {
  // Top-level code runs once in every state, main included, so there are four items, one from each
  // of states 0 to 3.
  start_script(R"(
add_work({from = tostring(state_id)})
function on_work(t) append("work-" .. state_id, t.from) end
)",
               3);
  const auto all_work = [&] {
    std::vector<std::string> all;
    for (const char* name : {"work-1", "work-2", "work-3"})
      for (const auto& line : lines(name)) all.push_back(line);
    return all;
  };
  ASSERT_TRUE(wait_until([&] { return all_work().size() >= 4; }));
  engine_stop();
  auto got = all_work();
  // Workers take items in any order, so the lines are compared sorted.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(engine_test, items_buffered_before_a_failed_start_are_freed) {
  // Under AddressSanitizer a leaked item fails this test.
  start_script("add_work({a = 'b'})\nif state_id == 2 then error('late failure') end\n", 3, 1000, false);
  // States 0, 1 and 2 are built, and each buffers one item before state 2 fails.
  EXPECT_EQ(lines("built").size(), 3u);
}

// A finaliser that runs while a state closes, at stop or after a failed
// start, finds no queue: add_work raises and keeps nothing (a kept item would
// leak, and reach the next engine's on_work).
TEST_F(engine_test, add_work_from_a_closing_state_is_refused) {
  const std::string script = R"(
local proxy = newproxy(true)
getmetatable(proxy).__gc = function()
  local ok, err = pcall(add_work, {late = tostring(state_id)})
  append("late", state_id .. " " .. (ok and "queued" or err))
end
keep_proxy = proxy
function on_work(t) append("work", t.late or "?") end
)";
  // The error each refused pcall gives, written after the closing state's id.
  const std::string refused = " add_work: no work queue is available";
  // State 2 fails while the start is still running, so its finaliser still finds the early buffer;
  // states 1 and 0 close after it and are refused.
  start_script(script + "if state_id == 2 then error('late failure') end\n", 2, 1000, false);
  // The state that failed closes while the start still runs: its item is
  // kept with the other early ones, and freed unhandled with them.
  EXPECT_EQ(lines("late"), (std::vector<std::string>{"2 queued", "1" + refused, "0" + refused}));

  for (const char* name : {"late", "built"}) std::filesystem::remove(dir.file(name));
  // After a normal stop the queue is gone before any state closes: workers 1 and 2 and then main 0
  // are all refused.
  start_script(script, 2);
  engine_stop();
  EXPECT_EQ(lines("late"), (std::vector<std::string>{"1" + refused, "2" + refused, "0" + refused}));

  // Nothing of the earlier engines reaches a new one.
  std::filesystem::remove(dir.file("built"));
  // With one worker, the main state and the worker each add one 'fresh' item, so exactly two lines
  // are expected and anything from earlier engines would be a third.
  start_script(script + "add_work({late = 'fresh'})\n", 1);
  ASSERT_TRUE(wait_until([&] { return has_lines("work", 2); }));
  engine_stop();
  EXPECT_EQ(lines("work"), (std::vector<std::string>{"fresh", "fresh"}));
}

// A push that fails for a reason other than memory: add_work raises, the
// item is freed (under AddressSanitizer a leak fails this test), and the
// next item goes through.
TEST_F(engine_test, add_work_whose_push_fails_raises_and_frees_the_item) {
  // The wake thread is the only one that posts: the item count's post is call 0.
  platform::fault_injection::fail_at(platform::fault_injection::call::semaphore_post, 0);
  // The first add_work's post fails and pcall returns its error; the second add_work goes through,
  // so only item 2 reaches on_work.
  start_script(R"(
function on_wake()
  if done then return end
  done = true
  local ok, err = pcall(add_work, {n = "1"})
  append("wake", ok and "queued" or err)
  add_work({n = "2"})
end
function on_work(t) append("work", t.n) end
)",
               1);
  ASSERT_TRUE(wait_until([&] { return has_lines("work", 1); }));
  // Reset before the stop so teardown's own calls are not failed.
  platform::fault_injection::reset();
  engine_stop();
  EXPECT_EQ(lines("wake"), (std::vector<std::string>{"add_work: the work queue failed"}));
  EXPECT_EQ(lines("work"), (std::vector<std::string>{"2"}));
}

TEST_F(engine_test, stop_while_on_wake_runs_lets_that_call_finish_and_makes_no_other) {
  // The 60-second interval leaves no time for a second regular call during the test.
  start_script(R"(
function on_wake()
  append("wake", "begin")
  wait_file("go")
  append("wake", "end")
end
)",
               1, 60000);
  ASSERT_TRUE(wait_until([&] { return has_lines("wake", 1); }));
  // engine_stop blocks until on_wake returns, and on_wake waits for the go file, so the stop must
  // run on another thread while go is written.
  std::thread stopper([] { engine_stop(); });
  write_file(dir.file("go"), "");
  stopper.join();
  EXPECT_EQ(lines("wake"), (std::vector<std::string>{"begin", "end"}));
}

class engine_long_wake_test : public engine_test, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(engine_long_wake_test, stop_cuts_a_sleeping_wake_thread_short_without_another_call) {
  // The intervals run from one hour up to values past the 32-bit millisecond range.
  start_script("function on_wake() append('wake', 'call') end\n", 1, GetParam());
  ASSERT_TRUE(wait_until([&] { return has_lines("wake", 1); }));
  // A 32-bit truncation would turn 4294968296 ms into 1000 ms: no second call may come.
  EXPECT_FALSE(wait_until([&] { return has_lines("wake", 2); }, 2500ms));
  engine_stop();  // hangs here if the stop cannot cut the pause short
  EXPECT_EQ(lines("wake").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(intervals, engine_long_wake_test,
                         ::testing::Values(3600000u, 4294967295u, 4294968296u,
                                           std::numeric_limits<std::uint64_t>::max()));

TEST_F(engine_test, failing_on_wake_keeps_being_called_with_its_pause) {
  // on_wake writes a stamp and then raises on every call; the interval is 2000 ms.
  start_script("function on_wake() append('wake', os.time()); error('always') end\n", 1, 2000);
  ASSERT_TRUE(wait_until([&] { return has_lines("wake", 3); }));
  engine_stop();
  const auto stamps = lines("wake");
  // Two seconds apart: whole-second stamps must differ, which no missing pause would give.
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(std::stol(stamps[i]) - std::stol(stamps[i - 1]), 1);
}

TEST_F(engine_test, on_work_gets_its_own_thread_identifier) {
  // 60 items with a 1 ms spin each spread the work over all three worker states.
  start_script(R"(
function on_wake()
  if not queued then queued = true; for i = 1, 60 do add_work({n = i}) end end
end
function on_work(t, tid)
  local f = os.clock() + 0.001
  while os.clock() < f do end
  append("tids-" .. state_id, string.format("%d", tid))
end
)",
               3);
  const auto count = [&] {
    std::size_t n = 0;
    for (int state = 1; state <= 3; ++state) n += lines("tids-" + std::to_string(state)).size();
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return count() >= 60; }));
  engine_stop();
  std::map<int, std::set<std::string>> tids_by_state;
  std::set<std::string> all_tids;
  for (int state = 1; state <= 3; ++state)
    for (const auto& tid : lines("tids-" + std::to_string(state))) {
      tids_by_state[state].insert(tid);
      all_tids.insert(tid);
    }
  // Each state that handled items saw one tid, and the count check below means no two states
  // shared one.
  for (const auto& [state, tids] : tids_by_state) EXPECT_EQ(tids.size(), 1u) << state;
  EXPECT_EQ(all_tids.size(), tids_by_state.size());
}

TEST_F(engine_test, more_than_64_workers_all_end_before_teardown) {
  // 70 workers, more than 64, with 300 items still queued at the stop.
  start_script(std::string(record_close) + R"(
function on_wake()
  if not queued then queued = true; for i = 1, 300 do add_work({n = i}) end end
end
function on_work(t) append("work-" .. state_id, t.n) end
)",
               70);
  engine_stop();
  auto order = lines("order");
  // 71 loads and 71 closes; the first close, at index 71, is worker 1 and the last is main.
  ASSERT_EQ(order.size(), 142u);
  EXPECT_EQ(order[71], "close 1");
  EXPECT_EQ(order[140], "close 70");
  EXPECT_EQ(order[141], "close 0");
}

TEST_F(engine_test, stop_twice_and_after_a_failed_start_does_nothing) {
  // engine_stop does nothing before any start, after a failed start and when called a second time;
  // reaching the end without a hang or crash is the check.
  engine_stop();  // never started
  start_script("error('x')\n", 1, 1000, false);
  engine_stop();  // after a failed start
  start_script("function on_wake() end\n", 2);
  engine_stop();
  engine_stop();
  SUCCEED();
}

}  // namespace
