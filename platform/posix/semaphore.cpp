#include "platform/semaphore.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include "platform/fault_injection.h"

namespace platform {

namespace {
// The count, the number of blocked waiters and the interrupt flag share one
// word, so a post sees in the same atomic step whether anyone needs waking and
// a waiter registers only while it still sees no unit. With nobody blocked,
// wait and post are a single compare-and-swap and never touch the mutex.
constexpr std::uint64_t count_mask = 0xFFFFFFFFu;
constexpr std::uint64_t waiter_one = std::uint64_t{1} << 32;
constexpr std::uint64_t waiter_mask = 0x7FFFFFFFull << 32;
constexpr std::uint64_t interrupted_bit = std::uint64_t{1} << 63;

std::uint64_t count_of(std::uint64_t s) { return s & count_mask; }
bool has_waiters(std::uint64_t s) { return (s & waiter_mask) != 0; }
bool is_interrupted(std::uint64_t s) { return (s & interrupted_bit) != 0; }

constexpr int spin_limit = 7;
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

struct semaphore_objects::impl {
  alignas(64) std::atomic<std::uint64_t> state{0};
  // Guards nothing but the sleep: a waiter registers itself in `state` while
  // holding it, and a waker takes it before signalling, so no wake-up is lost.
  pthread_mutex_t mutex;
  pthread_cond_t cond;

  // Blocked waiters are counted in `state` until they leave, so every post
  // made while they sleep signals.
  wait_result wait_slow();
  void wake(bool all);
};

std::unique_ptr<semaphore_objects> semaphore_objects::create(std::int32_t initial_count) {
  if (fault_injection::should_fail(fault_injection::call::semaphore_create)) return nullptr;
  if (initial_count < 0) return nullptr;
  auto* p = new (std::nothrow) impl;
  if (!p) return nullptr;
  p->state.store(static_cast<std::uint64_t>(initial_count), std::memory_order_relaxed);
  if (pthread_cond_init(&p->cond, nullptr) != 0) {
    delete p;
    return nullptr;
  }
  if (pthread_mutex_init(&p->mutex, nullptr) != 0) {
    pthread_cond_destroy(&p->cond);
    delete p;
    return nullptr;
  }
  std::unique_ptr<semaphore_objects> s(new (std::nothrow) semaphore_objects(p));
  if (!s) {
    pthread_mutex_destroy(&p->mutex);
    pthread_cond_destroy(&p->cond);
    delete p;
  }
  return s;
}

semaphore_objects::~semaphore_objects() {
  pthread_cond_destroy(&impl_->cond);
  pthread_mutex_destroy(&impl_->mutex);
  delete impl_;
}

semaphore_objects::wait_result semaphore_objects::wait() {
  // A unit that is a few hundred cycles away (the other side of a queue
  // hand-off) is cheaper to wait for here than through a sleep and a
  // wake-up; the spin is bounded, so an idle waiter still blocks at once.
  for (int spin = 0;; ++spin) {
    std::uint64_t s = impl_->state.load(std::memory_order_relaxed);
    while (count_of(s) > 0) {
      if (impl_->state.compare_exchange_weak(s, s - 1, std::memory_order_acquire, std::memory_order_relaxed))
        return wait_result::unit_taken;
    }
    // The flag never clears, and `s` was the latest value with no unit in it.
    if (is_interrupted(s)) return wait_result::interrupted;
    if (spin == spin_limit) return impl_->wait_slow();
    // Backing off leaves the line to the poster instead of pulling it away
    // on every check.
    for (int i = 0; i < (2 << spin); ++i) cpu_relax();
  }
}

semaphore_objects::wait_result semaphore_objects::impl::wait_slow() {
  if (pthread_mutex_lock(&mutex) != 0) return wait_result::failed;
  std::uint64_t registered = 0;  // waiter_one once this thread is counted
  std::uint64_t s = state.load(std::memory_order_relaxed);
  wait_result result;
  for (;;) {
    if (count_of(s) > 0) {
      if (state.compare_exchange_weak(s, s - 1 - registered, std::memory_order_acquire, std::memory_order_relaxed)) {
        result = wait_result::unit_taken;
        break;
      }
      continue;
    }
    if (is_interrupted(s)) {
      if (state.compare_exchange_weak(s, s - registered, std::memory_order_acquire, std::memory_order_relaxed)) {
        result = wait_result::interrupted;
        break;
      }
      continue;
    }
    if (!registered) {
      if (!state.compare_exchange_weak(s, s + waiter_one, std::memory_order_relaxed, std::memory_order_relaxed))
        continue;
      registered = waiter_one;
    }
    if (pthread_cond_wait(&cond, &mutex) != 0) {
      state.fetch_sub(registered, std::memory_order_relaxed);
      result = wait_result::failed;
      break;
    }
    s = state.load(std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&mutex);
  return result;
}

void semaphore_objects::impl::wake(bool all) {
  // Taking the mutex waits out a waiter that has registered but not yet gone
  // to sleep; once we hold it, that waiter is inside pthread_cond_wait.
  pthread_mutex_lock(&mutex);
  pthread_mutex_unlock(&mutex);
  if (all)
    pthread_cond_broadcast(&cond);
  else
    pthread_cond_signal(&cond);
}

bool semaphore_objects::post() {
  std::uint64_t s = impl_->state.load(std::memory_order_relaxed);
  do {
    if (count_of(s) >= static_cast<std::uint64_t>(max_count)) return false;
  } while (!impl_->state.compare_exchange_weak(s, s + 1, std::memory_order_release, std::memory_order_relaxed));
  if (has_waiters(s)) impl_->wake(false);
  return true;
}

bool semaphore_objects::interrupt() {
  const std::uint64_t s = impl_->state.fetch_or(interrupted_bit, std::memory_order_release);
  if (!is_interrupted(s) && has_waiters(s)) impl_->wake(true);
  return true;
}

}  // namespace platform
