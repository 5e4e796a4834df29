#include "queue/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "tests/support/semaphore_waiter.h"


namespace {
// Set on one thread to make its allocations fail, so a push can run out of
// memory while the rest of the program allocates normally.
thread_local bool fail_allocations = false;
}  // namespace

// GCC cannot see that these two replace each other and flags free() on new'd memory.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (fail_allocations) return nullptr;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using threadutil::semaphore_error;
using threadutil::semaphore_interrupted;

constexpr auto still_blocked = 100ms;
constexpr auto deadline = 60s;

// The queue carries pointers it never follows: the tests' items are a type of
// their own, passed as work_item pointers (work_item itself is the script's).
struct test_item {
  int producer;
  int seq;
};
work_item* ptr(test_item& item) { return reinterpret_cast<work_item*>(&item); }
const test_item& item_at(work_item* p) { return *reinterpret_cast<const test_item*>(p); }

using testing_support::outcome;
using waiter = testing_support::semaphore_waiter;

TEST(work_queue, pop_on_a_new_queue_blocks_until_a_push) {
  work_queue q;
  test_item a{0, 1};
  work_item* got = nullptr;
  waiter w([&] { got = q.pop(); });
  EXPECT_FALSE(w.ended_within(still_blocked));
  q.push(ptr(a));
  ASSERT_TRUE(w.ended_within(deadline));
  EXPECT_EQ(w.result(), outcome::returned);
  EXPECT_EQ(got, ptr(a));
}

TEST(work_queue, pointers_leave_in_push_order) {
  // Enough to cross the queue's internal blocks a few times, all at once and
  // with pops in between, so that emptied blocks are used again.
  std::vector<test_item> items(1000);
  work_queue q;
  for (auto& it : items) q.push(ptr(it));
  for (auto& it : items) ASSERT_EQ(q.pop(), ptr(it));
  EXPECT_EQ(q.size(), 0u);
  std::size_t popped = 0;
  for (std::size_t round = 0; round < 10; ++round) {
    for (std::size_t i = 0; i < 300; ++i) q.push(ptr(items[(round * 300 + i) % items.size()]));
    for (std::size_t i = 0; i < 250; ++i, ++popped) ASSERT_EQ(q.pop(), ptr(items[popped % items.size()]));
  }
  EXPECT_EQ(q.size(), 500u);
}

// Several at once, oldest first; beyond the first never more than a
// popper's share of what is left, so other poppers still find work.
TEST(work_queue, pop_some_takes_the_oldest_and_leaves_a_share) {
  work_queue q;
  std::vector<test_item> items(10);
  for (auto& it : items) q.push(ptr(it));
  work_item* out[16];
  std::size_t next = 0;
  struct step {
    std::size_t max, poppers, expected;
  };
  // 10 left, 2 poppers: 1 + 9/2; 5 left, max 2: 2; 3 left, 3 poppers: 1 + 2/3; then 2, 1.
  for (const step& s : {step{16, 2, 5}, step{2, 1, 2}, step{16, 3, 1}, step{16, 1, 2}}) {
    ASSERT_EQ(q.pop_some(out, s.max, s.poppers), s.expected) << "max " << s.max << ", poppers " << s.poppers;
    for (std::size_t i = 0; i < s.expected; ++i) EXPECT_EQ(out[i], ptr(items[next++]));
  }
  EXPECT_EQ(q.size(), 0u);
  q.interrupt();
  EXPECT_THROW(q.pop_some(out, 16, 1), semaphore_interrupted);
}

// A few slow items among as many poppers: one each, none left waiting
// behind a busy popper.
TEST(work_queue, pop_some_gives_few_items_one_to_each_popper) {
  work_queue q;
  std::vector<test_item> items(4);
  for (auto& it : items) q.push(ptr(it));
  work_item* out[16];
  for (std::size_t left = 4; left > 0; --left) ASSERT_EQ(q.pop_some(out, 16, 4), 1u) << left << " left";
}

TEST(work_queue, size_follows_push_and_pop) {
  work_queue q;
  test_item a{}, b{};
  EXPECT_EQ(q.size(), 0u);
  q.push(ptr(a));
  EXPECT_EQ(q.size(), 1u);
  q.push(ptr(b));
  EXPECT_EQ(q.size(), 2u);
  q.pop();
  EXPECT_EQ(q.size(), 1u);
  q.pop();
  EXPECT_EQ(q.size(), 0u);
}

TEST(work_queue, interrupted_queue_hands_out_what_it_holds_then_throws) {
  work_queue q;
  test_item a{}, b{};
  q.push(ptr(a));
  q.push(ptr(b));
  q.interrupt();
  EXPECT_EQ(q.pop(), ptr(a));
  EXPECT_EQ(q.pop(), ptr(b));
  EXPECT_THROW(q.pop(), semaphore_interrupted);
  EXPECT_THROW(q.pop(), semaphore_interrupted);
  EXPECT_EQ(q.size(), 0u);
}

TEST(work_queue, push_after_interrupt_gives_exactly_one_more_pop) {
  work_queue q;
  test_item c{};
  q.interrupt();
  q.push(ptr(c));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.pop(), ptr(c));
  EXPECT_THROW(q.pop(), semaphore_interrupted);
}

TEST(work_queue, interrupt_releases_every_blocked_pop) {
  work_queue q;
  std::vector<std::unique_ptr<waiter>> poppers;
  for (int i = 0; i < 3; ++i) poppers.push_back(std::make_unique<waiter>([&] { q.pop(); }));
  EXPECT_FALSE(poppers[0]->ended_within(still_blocked));
  q.interrupt();
  for (auto& p : poppers) {
    ASSERT_TRUE(p->ended_within(deadline));
    EXPECT_EQ(p->result(), outcome::interrupted);
  }
  // The lock was given back by every pop that left.
  test_item a{};
  q.push(ptr(a));
  EXPECT_EQ(q.pop(), ptr(a));
}

TEST(work_queue, destruction_frees_no_item) {
  auto* a = new test_item{7, 8};
  {
    work_queue q;
    q.push(ptr(*a));
  }
  // Under AddressSanitizer a freed item would fail here.
  EXPECT_EQ(a->producer, 7);
  EXPECT_EQ(a->seq, 8);
  delete a;
}

TEST(work_queue, failed_semaphore_creation_throws) {
  using platform::fault_injection::call;
  platform::fault_injection::fail_at(call::semaphore_create, 0);
  EXPECT_THROW(work_queue(), semaphore_error);
  platform::fault_injection::reset();
}

TEST(work_queue, push_out_of_memory_stores_nothing_and_frees_the_lock) {
  work_queue q;
  std::vector<test_item> items(100000);
  std::size_t pushed = 0;
  bool ran_out = false;
  fail_allocations = true;
  for (; pushed < items.size(); ++pushed) {
    try {
      q.push(ptr(items[pushed]));
    } catch (const std::bad_alloc&) {
      ran_out = true;
      break;
    }
  }
  fail_allocations = false;
  ASSERT_TRUE(ran_out);
  EXPECT_EQ(q.size(), pushed);

  // A lock left taken would block this push for good.
  test_item last{};
  waiter w([&] { q.push(ptr(last)); });
  ASSERT_TRUE(w.ended_within(deadline));
  EXPECT_EQ(w.result(), outcome::returned);

  q.interrupt();
  for (std::size_t i = 0; i < pushed; ++i) ASSERT_EQ(q.pop(), ptr(items[i]));
  EXPECT_EQ(q.pop(), ptr(last));
  EXPECT_THROW(q.pop(), semaphore_interrupted);
}

// A push whose count cannot be raised (a semaphore post that fails) takes its
// entry back: nothing stays queued that no pop would ever return, and the
// caller still owns the item.
TEST(work_queue, push_whose_post_fails_stores_nothing) {
  using platform::fault_injection::call;
  work_queue q;
  test_item first{}, failed{}, last{};
  q.push(ptr(first));
  platform::fault_injection::fail_at(call::semaphore_post, 0);  // the count's
  EXPECT_THROW(q.push(ptr(failed)), semaphore_error);
  platform::fault_injection::reset();
  EXPECT_EQ(q.size(), 1u);
  q.push(ptr(last));
  q.interrupt();
  EXPECT_EQ(q.pop(), ptr(first));
  EXPECT_EQ(q.pop(), ptr(last));
  EXPECT_THROW(q.pop(), semaphore_interrupted);
}

// Producers and consumers move many items while the interrupt arrives. Every
// item comes out exactly once, each producer's items in its order, and every
// consumer ends; what the consumers leave is drained afterwards.
TEST(work_queue, stress_every_item_once_in_producer_order_across_an_interrupt) {
  constexpr int producers_num = 4, consumers_num = 4, per_producer = 50000;
  std::vector<std::vector<test_item>> items(producers_num);
  for (int p = 0; p < producers_num; ++p)
    for (int i = 0; i < per_producer; ++i) items[p].push_back(test_item{p, i});

  work_queue q;
  std::promise<void> halfway;
  std::future<void> halfway_reached = halfway.get_future();
  std::vector<std::vector<work_item*>> taken(consumers_num);
  std::vector<std::unique_ptr<waiter>> consumers, producers;
  for (int c = 0; c < consumers_num; ++c)
    consumers.push_back(std::make_unique<waiter>([&, c] {
      for (;;) {
        ASSERT_LE(q.size(), std::uint64_t{producers_num} * per_producer);
        taken[c].push_back(q.pop());
      }
    }));
  for (int p = 0; p < producers_num; ++p)
    producers.push_back(std::make_unique<waiter>([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        q.push(ptr(items[p][i]));
        if (p == 0 && i == per_producer / 2) halfway.set_value();
      }
    }));

  ASSERT_EQ(halfway_reached.wait_for(deadline), std::future_status::ready);
  q.interrupt();
  for (auto& c : consumers) {
    ASSERT_TRUE(c->ended_within(deadline));
    EXPECT_EQ(c->result(), outcome::interrupted);
  }
  for (auto& p : producers) {
    ASSERT_TRUE(p->ended_within(deadline));
    EXPECT_EQ(p->result(), outcome::returned);
  }
  std::vector<work_item*> drained;
  try {
    for (;;) drained.push_back(q.pop());
  } catch (const semaphore_interrupted&) {
  }
  EXPECT_EQ(q.size(), 0u);

  std::set<work_item*> seen;
  std::vector<int> last_taken(producers_num, -1);  // highest seq any consumer took
  std::size_t total = 0;
  for (auto& sequence : taken) {
    std::vector<int> last(producers_num, -1);
    for (work_item* it : sequence) {
      ASSERT_TRUE(seen.insert(it).second) << "item popped twice";
      ASSERT_GT(item_at(it).seq, last[item_at(it).producer]) << "producer order broken";
      last[item_at(it).producer] = item_at(it).seq;
      last_taken[item_at(it).producer] = std::max(last_taken[item_at(it).producer], item_at(it).seq);
    }
    total += sequence.size();
  }
  for (work_item* it : drained) {
    ASSERT_TRUE(seen.insert(it).second) << "item popped twice";
    ASSERT_GT(item_at(it).seq, last_taken[item_at(it).producer]) << "producer order broken";
    last_taken[item_at(it).producer] = item_at(it).seq;
  }
  total += drained.size();
  EXPECT_EQ(total, std::size_t{producers_num} * per_producer);
  EXPECT_EQ(seen.size(), std::size_t{producers_num} * per_producer);
}

}  // namespace
