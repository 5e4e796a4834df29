// Hundreds of start/stop cycles in one process, each stopped at a random
// moment: before the first on_wake, while on_wake queues, while items wait,
// while on_work runs, while on_work adds items. After every cycle each item
// whose add_work returned was handled exactly once, and no engine thread is
// left; AddressSanitizer's leak check covers the memory of all cycles.
//
// Every state logs the ids it added and the ids it handled into its own
// files, buffered; the files are flushed when engine_stop closes the state.
//
// A failure names the seed; QUILLMOOR_RACE_SEED=<seed> replays the same
// choices (timing still varies). QUILLMOOR_RACE_CYCLES overrides the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Sanitizers slow every cycle several times over, and so does Wine for the
// Windows build; fewer cycles keep those runs short.
#if defined(_WIN32)
constexpr int default_cycles = 200;
#else
constexpr int default_cycles = sanitized ? 400 : 800;
#endif

enum class moment { right_after_start, during_on_wake, items_queued, during_on_work, workers_adding };

const char* moment_name(moment m) {
  switch (m) {
    case moment::right_after_start: return "right after start";
    case moment::during_on_wake: return "during on_wake";
    case moment::items_queued: return "items queued";
    case moment::during_on_work: return "during on_work";
    case moment::workers_adding: return "workers adding";
  }
  return "?";
}

// The marker file the script creates when the moment has come.
const char* marker(moment m) {
  switch (m) {
    case moment::right_after_start: return nullptr;
    case moment::during_on_wake: return "waking";
    case moment::items_queued: return "queued";
    case moment::during_on_work: return "working";
    case moment::workers_adding: return "spawned";
  }
  return nullptr;
}

struct cycle_plan {
  moment when;
  std::uint64_t workers;
  std::uint64_t wake_interval;  // 1 ms lets stops also fall between wakes
  int top_items;                // added by each state's top-level code, before the queue exists
  int wake_items;               // added by every on_wake call
  int wake_spin;                // busy loop between two adds in on_wake
  int work_spin;                // busy loop in on_work
  int child_depth;              // on_work adds one child per item below this depth
  int stop_delay_us;            // after the marker, before engine_stop

  std::string describe() const {
    std::ostringstream s;
    s << moment_name(when) << ", workers " << workers << ", wake_interval " << wake_interval << ", top_items "
      << top_items << ", wake_items " << wake_items << ", wake_spin " << wake_spin << ", work_spin " << work_spin
      << ", child_depth " << child_depth << ", stop after " << stop_delay_us << " us";
    return s.str();
  }
};

cycle_plan random_plan(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  cycle_plan p;
  p.when = static_cast<moment>(pick(0, 4));
  p.workers = static_cast<std::uint64_t>(pick(1, 4));
  p.wake_interval = pick(0, 1) ? 1 : 1000;
  p.top_items = pick(0, 2);
  p.wake_items = pick(0, 60);
  p.wake_spin = pick(0, 1) ? 0 : pick(1, 20000);
  p.work_spin = pick(0, 1) ? 0 : pick(1, 50000);
  p.child_depth = p.when == moment::workers_adding ? pick(1, 3) : pick(0, 2);
  // Adding children needs something to start from.
  if (p.when == moment::workers_adding || p.when == moment::items_queued || p.when == moment::during_on_work)
    p.wake_items = std::max(p.wake_items, 1);
  p.stop_delay_us = pick(0, 3) == 0 ? 0 : pick(1, 2000);
  return p;
}

std::string script_for(const cycle_plan& p) {
  std::ostringstream s;
  s << "TOP_ITEMS, WAKE_ITEMS, WAKE_SPIN, WORK_SPIN, CHILD_DEPTH = " << p.top_items << ", " << p.wake_items << ", "
    << p.wake_spin << ", " << p.work_spin << ", " << p.child_depth << "\n";
  s << R"(
local added = assert(io.open(DIR .. "/added-" .. state_id, "w"))
local handled = assert(io.open(DIR .. "/handled-" .. state_id, "w"))
local marked = {}
local function mark(name)
  if not marked[name] then marked[name] = true; append(name, state_id) end
end
local function spin(n) for _ = 1, n do end end
local seq = 0
local function add(depth)
  seq = seq + 1
  local id = state_id .. ":" .. seq
  add_work({id = id, depth = depth})
  added:write(id, "\n")  -- only once add_work has returned
end
for _ = 1, TOP_ITEMS do add(0) end
function on_wake()
  mark("waking")
  for _ = 1, WAKE_ITEMS do add(0); spin(WAKE_SPIN) end
  mark("queued")
end
function on_work(t)
  mark("working")
  handled:write(t.id, "\n")
  spin(WORK_SPIN)
  local depth = tonumber(t.depth)
  if depth < CHILD_DEPTH then add(depth + 1); mark("spawned") end
end
)";
  return s.str();
}

// Spins (yielding) until the file exists; false after the deadline.
bool wait_for_file(const std::string& path, std::chrono::seconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

void busy_wait(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

std::uint64_t seed_from_environment() {
  if (const char* s = std::getenv("QUILLMOOR_RACE_SEED")) return std::strtoull(s, nullptr, 10);
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) | rd();
}

int cycles_from_environment() {
  if (const char* s = std::getenv("QUILLMOOR_RACE_CYCLES")) return std::atoi(s);
  return default_cycles;
}

TEST(engine_race, stops_at_random_moments_lose_and_double_nothing) {
  const std::uint64_t seed = seed_from_environment();
  const int cycles = cycles_from_environment();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with QUILLMOOR_RACE_SEED=" + std::to_string(seed) + ")");
  std::mt19937_64 rng(seed);
  const std::optional<std::size_t> threads_before = testing_support::count_threads_at_rest();
  std::map<moment, int> reached;  // cycles whose marker appeared, per moment
  std::uint64_t items_total = 0;

  for (int cycle = 0; cycle < cycles; ++cycle) {
    const cycle_plan plan = random_plan(rng);
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ": " + plan.describe());
    temp_dir dir;
    const std::string script = dir.file("job.lua");
    write_file(script, testing_support::prelude(dir) + script_for(plan));
    configuration = service_config{};
    configuration.wake_interval = plan.wake_interval;
    configuration.worker_num = plan.workers;
    configuration.script_path = script;

    ASSERT_TRUE(engine_start());
    if (const char* name = marker(plan.when)) {
      ASSERT_TRUE(wait_for_file(dir.file(name))) << "the moment never came";
      ++reached[plan.when];
    }
    busy_wait(std::chrono::microseconds(plan.stop_delay_us));
    engine_stop();

    // A joined thread can linger in /proc for a moment after it has ended.
    if (threads_before) {
      ASSERT_TRUE(wait_until([&] { return testing_support::count_threads() == threads_before; }, 10s))
          << ::testing::PrintToString(testing_support::count_threads()) << " threads, " << *threads_before
          << " before: an engine thread outlived engine_stop";
    }

    std::multiset<std::string> added, handled;
    for (std::uint64_t state = 0; state <= plan.workers; ++state) {
      for (auto& id : read_lines(dir.file("added-" + std::to_string(state)))) added.insert(std::move(id));
      for (auto& id : read_lines(dir.file("handled-" + std::to_string(state)))) handled.insert(std::move(id));
    }
    std::vector<std::string> lost, doubled, unknown;
    for (const auto& id : added) {
      const auto n = handled.count(id);
      if (n == 0) lost.push_back(id);
      if (n > 1) doubled.push_back(id);
    }
    for (const auto& id : handled)
      if (!added.count(id)) unknown.push_back(id);
    ASSERT_TRUE(lost.empty() && doubled.empty() && unknown.empty())
        << added.size() << " added, " << handled.size() << " handled; lost " << ::testing::PrintToString(lost)
        << ", doubled " << ::testing::PrintToString(doubled) << ", never added "
        << ::testing::PrintToString(unknown);
    items_total += added.size();
  }
  // The random plans must actually have reached each moment.
  for (int m = 1; m <= 4; ++m) EXPECT_GT(reached[static_cast<moment>(m)], 0) << moment_name(static_cast<moment>(m));
  std::printf("%d cycles, %llu items, seed %llu\n", cycles, static_cast<unsigned long long>(items_total),
              static_cast<unsigned long long>(seed));
}

}  // namespace
