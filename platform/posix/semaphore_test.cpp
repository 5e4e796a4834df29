// The POSIX semaphore objects themselves: one atomic word (count, sleepers,
// interrupt flag) and an unnamed semaphore that sleepers are woken through.
// Every case runs with waiters that sleep at once and with waiters that spin
// first.
#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace {

using namespace std::chrono_literals;
using platform::semaphore_objects;
using result = semaphore_objects::wait_result;
using how = semaphore_objects::waiting;

// Long enough that a wait which should block would have returned by then.
constexpr auto still_blocked = 100ms;
constexpr auto deadline = 30s;

enum class ended { running, unit_taken, interrupted, failed };

// What a sleeper's wait returned; a base of its own, so it is built before
// the thread that writes it starts.
struct wait_outcome {
  semaphore_objects::wait_result got = semaphore_objects::wait_result::failed;
};

// One wait() on its own thread.
struct sleeper : wait_outcome, testing_support::waiter<ended> {
  explicit sleeper(semaphore_objects& s)
      : waiter<ended>([&s, this] { got = s.wait(); }, ended::running, ended::unit_taken,
                      [] { return ended::failed; }) {}
};

// Sleepers wait on a semaphore with `initial` units; then the test posts
// `posts` units one by one and, if asked, interrupts. Exactly the units there
// are get taken, each by one sleeper; with the interrupt every other sleeper
// leaves, without it every other sleeper still sleeps.
struct sleepers_case {
  const char* name;
  std::int32_t initial;
  int sleepers;
  int posts;
  bool interrupt;
};

const sleepers_case sleepers_cases[] = {
    {"post_wakes_one_sleeper_of_one", 0, 1, 1, false},
    {"each_post_wakes_exactly_one_of_many", 0, 6, 3, false},
    {"units_already_there_are_taken_at_once", 2, 4, 0, false},
    {"interrupt_wakes_every_sleeper", 0, 5, 0, true},
    {"units_go_first_then_the_interrupt", 1, 5, 2, true},
    {"more_posts_than_sleepers_keep_the_rest", 0, 2, 5, true},
};

class semaphore_objects_sleepers : public ::testing::TestWithParam<std::tuple<sleepers_case, how>> {};

TEST_P(semaphore_objects_sleepers, every_unit_taken_once_and_no_wake_up_lost) {
  const auto& [c, waiting] = GetParam();
  auto s = semaphore_objects::create(c.initial, waiting);
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<sleeper>> sleepers;
  for (int i = 0; i < c.sleepers; ++i) sleepers.push_back(std::make_unique<sleeper>(*s));
  // Let them register as sleepers before the units come.
  std::this_thread::sleep_for(still_blocked);
  for (int i = 0; i < c.posts; ++i) ASSERT_TRUE(s->post());
  if (c.interrupt) {
    ASSERT_TRUE(s->interrupt());
  }

  const int units = c.initial + c.posts;
  const int taken_expected = std::min(units, c.sleepers);
  int taken = 0, interrupted = 0, blocked = 0;
  for (auto& w : sleepers) {
    const bool should_end = c.interrupt || taken + interrupted < taken_expected;
    if (!w->ended_within(should_end ? std::chrono::milliseconds(deadline) : still_blocked)) {
      ++blocked;
      continue;
    }
    ASSERT_EQ(w->result(), ended::unit_taken);
    if (w->got == result::unit_taken) {
      ++taken;
    } else if (w->got == result::interrupted) {
      ++interrupted;
    } else {
      ADD_FAILURE() << "a wait failed";
    }
  }
  EXPECT_EQ(taken, taken_expected);
  EXPECT_EQ(interrupted, c.interrupt ? c.sleepers - taken_expected : 0);
  EXPECT_EQ(blocked, c.interrupt ? 0 : c.sleepers - taken_expected);

  // What nobody took is still there, and the interrupt does not hide it.
  ASSERT_TRUE(s->interrupt());
  for (int left = units - taken_expected; left > 0; --left) EXPECT_EQ(s->wait(), result::unit_taken);
  EXPECT_EQ(s->wait(), result::interrupted);
  sleepers.clear();  // the ones still asleep were woken by the interrupt above
}

INSTANTIATE_TEST_SUITE_P(cases, semaphore_objects_sleepers,
                         ::testing::Combine(::testing::ValuesIn(sleepers_cases),
                                            ::testing::Values(how::sleep_at_once, how::spin_first)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == how::spin_first ? "_spin_first" : "_sleep_at_once");
                         });

class semaphore_objects_waiting : public ::testing::TestWithParam<how> {};

// Two threads hand one unit back and forth through two semaphores many
// times; a single lost wake-up hangs the exchange.
TEST_P(semaphore_objects_waiting, ping_pong_loses_no_wake_up) {
  auto ping = semaphore_objects::create(0, GetParam());
  auto pong = semaphore_objects::create(0, GetParam());
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  constexpr int rounds = 20000;
  testing_support::waiter<ended> other(
      [&] {
        for (int i = 0; i < rounds; ++i) {
          if (ping->wait() != result::unit_taken || !pong->post()) return;
        }
      },
      ended::running, ended::unit_taken, [] { return ended::failed; });
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(ping->post());
    ASSERT_EQ(pong->wait(), result::unit_taken) << "round " << i;
  }
  EXPECT_TRUE(other.ended_within(deadline));
}

TEST_P(semaphore_objects_waiting, count_stops_at_the_maximum) {
  constexpr std::int32_t max = semaphore_objects::max_count;
  auto s = semaphore_objects::create(max - 1, GetParam());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->post());   // max
  EXPECT_FALSE(s->post());  // past it: refused, count unchanged
  EXPECT_EQ(s->wait(), result::unit_taken);
  EXPECT_TRUE(s->post());  // max again
  EXPECT_FALSE(s->post());
  // The interrupt flag lives beside the count and must not be touched by it.
  ASSERT_TRUE(s->interrupt());
  EXPECT_EQ(s->wait(), result::unit_taken);
}

INSTANTIATE_TEST_SUITE_P(ways, semaphore_objects_waiting, ::testing::Values(how::sleep_at_once, how::spin_first),
                         [](const auto& info) {
                           return std::string(info.param == how::spin_first ? "spin_first" : "sleep_at_once");
                         });

TEST(semaphore_objects, take_up_to_takes_what_is_there_without_blocking) {
  auto s = semaphore_objects::create(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->take_up_to(3), 3);
  EXPECT_EQ(s->take_up_to(10), 2);
  EXPECT_EQ(s->take_up_to(1), 0);
  ASSERT_TRUE(s->interrupt());
  EXPECT_EQ(s->take_up_to(1), 0);
  EXPECT_EQ(s->wait(), result::interrupted);
}

// A spin_first sleeper waits as a batch thread, so that its wake-up does not
// preempt the poster; it is back to its own policy when the wait returns, so
// neither the caller nor a program it starts inherits the batch policy. A
// policy other than the ordinary one is left alone.
TEST(semaphore_objects, spin_first_sleeper_waits_as_batch_and_returns_with_its_own_policy) {
  for (int own : {SCHED_OTHER, SCHED_IDLE}) {
    SCOPED_TRACE(own == SCHED_OTHER ? "ordinary" : "idle");
    auto s = semaphore_objects::create(0, how::spin_first);
    ASSERT_NE(s, nullptr);
    std::atomic<pid_t> tid{0};
    int policy_after = -1;
    result got = result::failed;
    std::thread sleeper([&] {
      const sched_param none{};
      EXPECT_EQ(sched_setscheduler(0, own, &none), 0);
      tid = gettid();
      got = s->wait();
      policy_after = sched_getscheduler(0);
    });
    while (tid.load() == 0) std::this_thread::yield();
    if (own == SCHED_OTHER) {
      EXPECT_TRUE(testing_support::wait_until([&] { return sched_getscheduler(tid) == SCHED_BATCH; }, deadline));
    } else {
      std::this_thread::sleep_for(still_blocked);
      EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);
    }
    ASSERT_TRUE(s->post());
    sleeper.join();
    EXPECT_EQ(got, result::unit_taken);
    EXPECT_EQ(policy_after, own);
  }
}

// What a wait left is what the next one finds; a taker uses it to size its share.
TEST(semaphore_objects, wait_tells_how_many_units_it_left) {
  for (how way : {how::sleep_at_once, how::spin_first}) {
    auto s = semaphore_objects::create(3, way);
    ASSERT_NE(s, nullptr);
    for (std::int32_t expected : {2, 1, 0}) {
      std::int32_t left = -7;
      ASSERT_EQ(s->wait(&left), result::unit_taken);
      EXPECT_EQ(left, expected);
    }
    std::int32_t left = -7;
    std::thread poster([&] {
      std::this_thread::sleep_for(still_blocked);
      s->post();
    });
    EXPECT_EQ(s->wait(&left), result::unit_taken);
    EXPECT_EQ(left, 0);
    poster.join();
  }
}

TEST(semaphore_objects, negative_initial_count_is_refused) {
  EXPECT_EQ(semaphore_objects::create(-1), nullptr);
}

}  // namespace
