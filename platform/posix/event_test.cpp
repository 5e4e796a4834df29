// The POSIX manual-reset event: a mutex, a flag and a condition variable on
// the monotonic clock.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tests/support/threads.h"

namespace {

using namespace std::chrono_literals;
constexpr auto still_blocked = 100ms;
constexpr auto deadline = 30s;

enum class ended { running, returned, failed };

struct event_waiter : testing_support::waiter<ended> {
  explicit event_waiter(std::function<void()> body)
      : waiter<ended>(std::move(body), ended::running, ended::returned, [] { return ended::failed; }) {}
};

TEST(event_posix, one_set_releases_every_present_and_later_wait) {
  auto e = platform::event::create();
  ASSERT_NE(e, nullptr);
  std::vector<std::unique_ptr<event_waiter>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<event_waiter>([&] { e->wait(); }));
  EXPECT_FALSE(waiters[0]->ended_within(still_blocked));
  ASSERT_TRUE(e->set());
  for (auto& w : waiters) EXPECT_TRUE(w->ended_within(deadline));
  e->wait();  // stays set
  EXPECT_TRUE(e->wait_for(0));
  EXPECT_TRUE(e->set());  // setting again changes nothing
}

TEST(event_posix, timed_wait_times_out_unset_and_ends_early_when_set) {
  auto e = platform::event::create();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->wait_for(0));
  EXPECT_FALSE(e->wait_for(20));
  bool signalled = false;
  // A wait far longer than the test: only the set can end it in time.
  event_waiter w([&] { signalled = e->wait_for(0xFFFFFFFEu); });
  EXPECT_FALSE(w.ended_within(still_blocked));
  ASSERT_TRUE(e->set());
  ASSERT_TRUE(w.ended_within(deadline));
  EXPECT_TRUE(signalled);
}

}  // namespace
