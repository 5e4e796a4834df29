/*
 * Checks the semaphore's counting, its interrupt, which still hands out the units left, its range
 * limits and its creation failure, partly in sequences on one thread and partly through waiters. A
 * waiter's ended_within tells whether its body ended within a time, and result tells whether it
 * returned or was interrupted. The contention tests check that no unit is lost or taken twice by
 * draining the count after an interrupt.
 */
#include "queue/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "tests/support/semaphore_waiter.h"

namespace {

using namespace std::chrono_literals;
using threadutil::semaphore;
using threadutil::semaphore_error;
using threadutil::semaphore_interrupted;

// The top of the semaphore's range, the largest std::int32_t.
constexpr std::int32_t max_count = 2147483647;
// Long enough that a wait which should block would have returned by then.
constexpr auto still_blocked = 100ms;
// Generous: only a hang reaches it.
constexpr auto deadline = 30s;

using testing_support::outcome;
using waiter = testing_support::semaphore_waiter;

TEST(semaphore, count_of_one_lets_exactly_one_wait_through) {
  semaphore s(1);
  s.wait();
  waiter w([&] { s.wait(); });
  // The first wait left the count at zero, so this wait must still block.
  EXPECT_FALSE(w.ended_within(still_blocked));
  s.post();
  ASSERT_TRUE(w.ended_within(deadline));
  EXPECT_EQ(w.result(), outcome::returned);
}

TEST(semaphore, interrupted_semaphore_hands_out_its_units_then_throws) {
  semaphore s(2);
  // Both units outlive the interrupt, so the first two waits take them and each later wait throws.
  s.interrupt();
  EXPECT_NO_THROW(s.wait());
  EXPECT_NO_THROW(s.wait());
  EXPECT_THROW(s.wait(), semaphore_interrupted);
  EXPECT_THROW(s.wait(), semaphore_interrupted);
}

TEST(semaphore, interrupt_releases_every_blocked_waiter) {
  semaphore s(0);
  std::vector<std::unique_ptr<waiter>> waiters;
  // Only the first waiter is checked for blocking, but the one interrupt must release all four.
  for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<waiter>([&] { s.wait(); }));
  EXPECT_FALSE(waiters[0]->ended_within(still_blocked));
  s.interrupt();
  for (auto& w : waiters) {
    ASSERT_TRUE(w->ended_within(deadline));
    EXPECT_EQ(w->result(), outcome::interrupted);
  }
}

TEST(semaphore, post_after_interrupt_lets_exactly_one_more_wait_return) {
  semaphore s(0);
  s.interrupt();
  EXPECT_THROW(s.wait(), semaphore_interrupted);
  // A unit posted after the interrupt is preferred to it by the next wait.
  s.post();
  EXPECT_NO_THROW(s.wait());
  EXPECT_THROW(s.wait(), semaphore_interrupted);
}

TEST(semaphore, second_interrupt_changes_nothing) {
  semaphore s(1);
  s.interrupt();
  EXPECT_NO_THROW(s.interrupt());
  EXPECT_NO_THROW(s.wait());
  EXPECT_THROW(s.wait(), semaphore_interrupted);
  s.post();
  EXPECT_NO_THROW(s.wait());
  EXPECT_THROW(s.wait(), semaphore_interrupted);
}

TEST(semaphore, post_past_the_maximum_throws_and_keeps_the_count) {
  semaphore s(max_count);
  // At the maximum a post fails and leaves the count as it was, so a second post fails the same
  // way.
  EXPECT_THROW(s.post(), semaphore_error);
  EXPECT_THROW(s.post(), semaphore_error);
  // One unit below the maximum, exactly one post fits again.
  s.wait();
  EXPECT_NO_THROW(s.post());
  EXPECT_THROW(s.post(), semaphore_error);
}

TEST(semaphore, count_can_be_posted_up_to_the_maximum) {
  // Two below the maximum, two posts reach it and the third goes past.
  semaphore s(max_count - 2);
  EXPECT_NO_THROW(s.post());
  EXPECT_NO_THROW(s.post());
  EXPECT_THROW(s.post(), semaphore_error);
}

// Only the constructor's throw matters here: the temporary is never used.
TEST(semaphore, negative_initial_count_is_refused) { EXPECT_THROW(semaphore(-1), semaphore_error); }

TEST(semaphore, failed_creation_throws) {
  // Makes semaphore creation fail, so the constructor sees null objects; reset lets the next
  // creation succeed.
  platform::fault_injection::fail_at(platform::fault_injection::call::semaphore_create, 0);
  EXPECT_THROW(semaphore(0), semaphore_error);
  platform::fault_injection::reset();
  EXPECT_NO_THROW(semaphore(0));
}

// Each wait is woken only by the other thread's post: a lost wake-up hangs.
TEST(semaphore, ping_pong_loses_no_wake_up) {
  constexpr int rounds = 20000;
  // Both start at zero, so each wait can only be satisfied by the other thread's post.
  semaphore ping(0), pong(0);
  waiter a([&] {
    for (int i = 0; i < rounds; ++i) {
      ping.wait();
      pong.post();
    }
  });
  waiter b([&] {
    for (int i = 0; i < rounds; ++i) {
      ping.post();
      pong.wait();
    }
  });
  ASSERT_TRUE(a.ended_within(deadline));
  ASSERT_TRUE(b.ended_within(deadline));
  EXPECT_EQ(a.result(), outcome::returned);
  EXPECT_EQ(b.result(), outcome::returned);
}

// Several blocked waiters and several posters, no interrupt: every unit
// reaches a waiter, and none is taken twice (the count ends at zero).
TEST(semaphore, every_posted_unit_is_taken_once_under_contention) {
  constexpr int waiters_num = 4, posters_num = 2, units_per_waiter = 10000;
  semaphore s(0);
  std::vector<std::unique_ptr<waiter>> threads;
  for (int i = 0; i < waiters_num; ++i)
    threads.push_back(std::make_unique<waiter>([&] {
      for (int k = 0; k < units_per_waiter; ++k) s.wait();
    }));
  for (int i = 0; i < posters_num; ++i)
    threads.push_back(std::make_unique<waiter>([&] {
      // 4 × 10000 / 2 = 20000 posts each, 40000 in all: exactly what the waiters take.
      for (int k = 0; k < waiters_num * units_per_waiter / posters_num; ++k) s.post();
    }));
  for (auto& t : threads) {
    ASSERT_TRUE(t->ended_within(deadline));
    EXPECT_EQ(t->result(), outcome::returned);
  }
  // Any unit left over would be taken here instead of the interrupt being thrown.
  s.interrupt();
  EXPECT_THROW(s.wait(), semaphore_interrupted);
}

// Posts race an interrupt while waiters sleep and wake: no unit is lost or
// taken twice, and every waiter ends.
TEST(semaphore, units_posted_across_an_interrupt_are_taken_exactly_once) {
  constexpr int waiters_num = 4, posters_num = 2, posts_each = 20000;
  semaphore s(0);
  std::atomic<long> taken{0};
  std::promise<void> halfway;
  std::future<void> halfway_reached = halfway.get_future();
  std::vector<std::unique_ptr<waiter>> waiters, posters;
  for (int i = 0; i < waiters_num; ++i)
    waiters.push_back(std::make_unique<waiter>([&] {
      // Ends only when a wait throws semaphore_interrupted, so each waiter's result is
      // interrupted.
      for (;;) {
        s.wait();
        taken.fetch_add(1);
      }
    }));
  for (int i = 0; i < posters_num; ++i)
    posters.push_back(std::make_unique<waiter>([&, i] {
      for (int k = 0; k < posts_each; ++k) {
        s.post();
        // Poster 0 signals at k = 10000, so the interrupt lands while both posters still run.
        if (i == 0 && k == posts_each / 2) halfway.set_value();
      }
    }));
  ASSERT_EQ(halfway_reached.wait_for(deadline), std::future_status::ready);
  s.interrupt();
  for (auto& w : waiters) {
    ASSERT_TRUE(w->ended_within(deadline));
    EXPECT_EQ(w->result(), outcome::interrupted);
  }
  // Posters never see the interrupt and post all their units, some after it.
  for (auto& p : posters) ASSERT_TRUE(p->ended_within(deadline));
  long left = 0;
  // Takes the units no waiter got, until a wait finds none and throws.
  try {
    for (;;) {
      s.wait();
      ++left;
    }
  } catch (const semaphore_interrupted&) {
  }
  // 2 × 20000 = 40000 posts: each is counted once, by a waiter or by the drain.
  EXPECT_EQ(taken.load() + left, long{posters_num} * posts_each);
}

}  // namespace
