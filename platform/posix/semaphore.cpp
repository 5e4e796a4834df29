#include "platform/semaphore.h"

#include <sched.h>
#include <semaphore.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/fault_injection.h"

namespace platform {

namespace {
// The count, the number of blocked waiters and the interrupt flag share one
// word, so a post sees in the same atomic step whether anyone needs waking and
// a waiter registers only while it still sees no unit. With nobody blocked,
// wait and post are a single compare-and-swap and make no system call.
constexpr std::uint64_t count_mask = 0xFFFFFFFFu;
constexpr std::uint64_t waiter_one = std::uint64_t{1} << 32;
constexpr std::uint64_t waiter_mask = 0x3FFFFFFFull << 32;
// At most one waiter spins at a time: more would only take cores from the
// threads that post. While one spins, a post wakes no sleeper: the spinner
// takes the unit.
constexpr std::uint64_t spinning_bit = std::uint64_t{1} << 62;
constexpr std::uint64_t interrupted_bit = std::uint64_t{1} << 63;

std::uint64_t count_of(std::uint64_t s) { return s & count_mask; }
bool has_waiters(std::uint64_t s) { return (s & waiter_mask) != 0; }
bool is_spinning(std::uint64_t s) { return (s & spinning_bit) != 0; }
bool is_interrupted(std::uint64_t s) { return (s & interrupted_bit) != 0; }

// The state after taking `n` units from `s`: when units are left for
// sleepers and nobody spins, one sleeper is taken off the register to be woken
// (the caller gives it a token), so that units never wait while every waiter
// sleeps. `spinner_leaves` also clears the spinning flag.
std::uint64_t after_taking(std::uint64_t s, std::uint64_t n, bool spinner_leaves, bool& wake) {
  std::uint64_t next = s - n;
  if (spinner_leaves) next &= ~spinning_bit;
  wake = count_of(next) > 0 && has_waiters(next) && !is_spinning(next);
  if (wake) next -= waiter_one;
  return next;
}

// Some tens of microseconds of pauses for a spin_first semaphore: longer
// than a producer takes between two items, so a lone consumer that keeps up
// rarely sleeps, and the producer rarely pays for waking it. Only one waiter
// spins at a time, so this costs at most one core, and only while work flows.
constexpr int spin_pauses = 1000;
// The spinner looks at the count only every so many pauses (about a
// microsecond): each look takes the count's cache line from the posting
// thread, which then waits to get it back. Looking after every pause cost a
// fast poster more than half its time; spaced out, several units have come
// by the next look, and a taker that takes several moves the line once for
// all of them.
constexpr int spin_gap = 64;
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// While a spin_first waiter sleeps, it is a batch thread: when a post wakes
// it, the scheduler does not let it preempt a running thread, such as the
// one that posted and is making the next unit. As an ordinary thread it took
// the poster's core at once, so that adding sleepers slowed the flow. Only
// from the ordinary policy (one an administrator chose is kept), and back to
// it before the wait returns, so the caller and what it starts never see it.
// Best effort: where the calls are refused, the wait is only plainer.
bool start_yielding() {
  if (sched_getscheduler(0) != SCHED_OTHER) return false;
  const sched_param none{};
  return sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}
void stop_yielding() {
  const sched_param none{};
  sched_setscheduler(0, SCHED_OTHER, &none);
}

}  // namespace

struct semaphore_objects::impl {
  alignas(64) std::atomic<std::uint64_t> state{0};
  // Wake-up tokens for sleeping waiters. A post that finds waiters registered
  // in `state` takes one registration off in the same atomic step and hands
  // that waiter a token here; the tokens are counted, so a token given before
  // its waiter has gone to sleep is not lost. sem_post never blocks (a
  // condition variable's signal can wait for earlier sleepers to leave,
  // which under load made every hand-off a convoy).
  sem_t wake;
  bool spin_first = false;

  wait_result wait_slow(std::int32_t* left);
  bool try_take(std::uint64_t& s, bool spinner_leaves);
  // After try_take succeeded on `s`: the units it left.
  static wait_result taken(std::uint64_t s, std::int32_t* left) {
    if (left) *left = static_cast<std::int32_t>(count_of(s) - 1);
    return wait_result::unit_taken;
  }
  bool give_tokens(std::uint64_t n);
};

std::unique_ptr<semaphore_objects> semaphore_objects::create(std::int32_t initial_count, waiting how) {
  if (fault_injection::should_fail(fault_injection::call::semaphore_create)) return nullptr;
  if (initial_count < 0) return nullptr;
  auto* p = new (std::nothrow) impl;
  if (!p) return nullptr;
  p->state.store(static_cast<std::uint64_t>(initial_count), std::memory_order_relaxed);
  p->spin_first = how == waiting::spin_first;
  if (sem_init(&p->wake, 0, 0) != 0) {
    delete p;
    return nullptr;
  }
  std::unique_ptr<semaphore_objects> s(new (std::nothrow) semaphore_objects(p));
  if (!s) {
    sem_destroy(&p->wake);
    delete p;
  }
  return s;
}

semaphore_objects::~semaphore_objects() {
  sem_destroy(&impl_->wake);
  delete impl_;
}

// Takes one unit if there is one; the spinner passes spinner_leaves.
bool semaphore_objects::impl::try_take(std::uint64_t& s, bool spinner_leaves) {
  while (count_of(s) > 0) {
    bool wake;
    const std::uint64_t next = after_taking(s, 1, spinner_leaves, wake);
    if (state.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) {
      if (wake) give_tokens(1);
      return true;
    }
  }
  return false;
}

semaphore_objects::wait_result semaphore_objects::wait(std::int32_t* left) {
  std::uint64_t s = impl_->state.load(std::memory_order_relaxed);
  if (impl_->try_take(s, false)) return impl_->taken(s, left);
  // The flag never clears, and `s` was the latest value with no unit in it.
  if (is_interrupted(s)) return wait_result::interrupted;
  if (impl_->spin_first && !is_spinning(s) &&
      impl_->state.compare_exchange_strong(s, s | spinning_bit, std::memory_order_relaxed)) {
    for (int spent = 0; spent < spin_pauses; spent += spin_gap) {
      for (int i = 0; i < spin_gap; ++i) cpu_relax();
      s = impl_->state.load(std::memory_order_relaxed);
      if (impl_->try_take(s, true)) return impl_->taken(s, left);
      if (is_interrupted(s)) break;
    }
    // Done spinning: give the flag back. A post that came meanwhile woke
    // nobody, so take its unit now if it is there.
    s = impl_->state.load(std::memory_order_relaxed);
    for (;;) {
      if (impl_->try_take(s, true)) return impl_->taken(s, left);
      if (impl_->state.compare_exchange_weak(s, s & ~spinning_bit, std::memory_order_relaxed)) break;
    }
    if (is_interrupted(s)) return wait_result::interrupted;
  }
  return impl_->wait_slow(left);
}

semaphore_objects::wait_result semaphore_objects::impl::wait_slow(std::int32_t* left) {
  std::uint64_t s = state.load(std::memory_order_relaxed);
  for (;;) {
    if (try_take(s, false)) return taken(s, left);
    if (is_interrupted(s)) return wait_result::interrupted;
    // Register, but only while there is still no unit and no interrupt.
    if (!state.compare_exchange_weak(s, s + waiter_one, std::memory_order_relaxed, std::memory_order_relaxed))
      continue;
    // Whoever took the registration off gave a token for it.
    const bool yielding = spin_first && start_yielding();
    int woken;
    while ((woken = sem_wait(&wake)) != 0 && errno == EINTR) {
    }
    if (yielding) stop_yielding();
    if (woken != 0) return wait_result::failed;
    // Woken: a unit was posted or the interrupt set; another thread may have
    // taken the unit first, and then this one registers again.
    s = state.load(std::memory_order_relaxed);
  }
}

std::int32_t semaphore_objects::take_up_to(std::int32_t n) {
  if (n <= 0) return 0;
  std::uint64_t s = impl_->state.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t take = std::min<std::uint64_t>(count_of(s), static_cast<std::uint64_t>(n));
    if (take == 0) return 0;
    bool wake;
    const std::uint64_t next = after_taking(s, take, false, wake);
    if (impl_->state.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) {
      if (wake) impl_->give_tokens(1);
      return static_cast<std::int32_t>(take);
    }
  }
}

bool semaphore_objects::impl::give_tokens(std::uint64_t n) {
  bool ok = true;
  for (; n > 0; --n) ok = sem_post(&wake) == 0 && ok;
  return ok;
}

bool semaphore_objects::post() {
  if (fault_injection::should_fail(fault_injection::call::semaphore_post)) return false;
  std::uint64_t s = impl_->state.load(std::memory_order_relaxed);
  std::uint64_t next;
  bool wake;
  do {
    if (count_of(s) >= static_cast<std::uint64_t>(max_count)) return false;
    // The first unit wakes one sleeper, unless a spinner is there to take
    // it. Later units wake nobody: whoever takes a unit while more are left
    // wakes the next sleeper, so sleepers wake only as fast as work piles up,
    // not once per unit.
    wake = has_waiters(s) && !is_spinning(s) && count_of(s) == 0;
    next = (s + 1) - (wake ? waiter_one : 0);
  } while (!impl_->state.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed));
  if (wake) impl_->give_tokens(1);
  return true;
}

bool semaphore_objects::interrupt() {
  // Sets the flag and takes every sleeper off the register at once; each
  // gets a token and finds the flag when it wakes.
  std::uint64_t s = impl_->state.load(std::memory_order_relaxed);
  while (!impl_->state.compare_exchange_weak(s, (s | interrupted_bit) & ~waiter_mask, std::memory_order_release,
                                             std::memory_order_relaxed)) {
  }
  return impl_->give_tokens((s & waiter_mask) / waiter_one);
}

}  // namespace platform
