/*
 * Implements the manual-reset event with a pthread mutex guarding a flag and a condition variable
 * tied to the monotonic clock. create builds the parts in order and undoes those already built
 * when a later step fails. set raises the flag under the lock and broadcasts. wait and wait_for
 * loop on the flag, so spurious wake-ups are absorbed.
 */
#include "platform/event.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/fault_injection.h"

namespace platform {

struct event::impl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC, so timed waits ignore clock changes
  bool signalled = false;
};

std::unique_ptr<event> event::create() {
  if (fault_injection::should_fail(fault_injection::call::event_create)) return nullptr;
  auto* p = new (std::nothrow) impl;
  if (!p) return nullptr;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    delete p;
    return nullptr;
  }
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool cond_ok = pthread_cond_init(&p->cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!cond_ok) {
    delete p;
    return nullptr;
  }
  if (pthread_mutex_init(&p->mutex, nullptr) != 0) {
    pthread_cond_destroy(&p->cond);
    delete p;
    return nullptr;
  }
  // If allocating the wrapper fails, the impl is torn down here and the null result is returned.
  std::unique_ptr<event> e(new (std::nothrow) event(p));
  if (!e) {
    pthread_mutex_destroy(&p->mutex);
    pthread_cond_destroy(&p->cond);
    delete p;
  }
  return e;
}

event::~event() {
  pthread_mutex_destroy(&impl_->mutex);
  pthread_cond_destroy(&impl_->cond);
  delete impl_;
}

bool event::set() {
  pthread_mutex_lock(&impl_->mutex);
  impl_->signalled = true;
  pthread_cond_broadcast(&impl_->cond);
  pthread_mutex_unlock(&impl_->mutex);
  return true;
}

void event::wait() {
  pthread_mutex_lock(&impl_->mutex);
  while (!impl_->signalled) pthread_cond_wait(&impl_->cond, &impl_->mutex);
  pthread_mutex_unlock(&impl_->mutex);
}

bool event::wait_for(std::uint32_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Carries a nanosecond overflow into seconds: 1500 ms added at tv_nsec 800000000 gives
  // 1300000000, which becomes one more second and 300000000.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&impl_->mutex);
  int rc = 0;
  while (!impl_->signalled && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&impl_->cond, &impl_->mutex, &deadline);
  // Reads the flag rather than the return code, so a set that races the time-out still reports
  // true.
  const bool signalled = impl_->signalled;
  pthread_mutex_unlock(&impl_->mutex);
  return signalled;
}

}  // namespace platform
