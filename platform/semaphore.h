#pragma once
#include <cstdint>
#include <memory>

namespace platform {

// The operating-system objects behind an interruptible counting semaphore.
// Windows: a semaphore handle (maximum 2147483647) and a manual-reset
// interrupt event, waited on together with the semaphore first. POSIX: the
// same guarantees from one atomic word (count, sleepers, interrupt flag) and
// an unnamed POSIX semaphore that sleepers are woken through.
// Any thread may wait, post and interrupt at once; destruction must not
// overlap any of them.
class semaphore_objects {
 public:
  static constexpr std::int32_t max_count = 2147483647;

  enum class wait_result { unit_taken, interrupted, failed };

  // How a wait that finds no unit goes on. `spin_first` suits a count whose
  // units usually come within microseconds (a queue's items while work
  // flows): one waiter at a time checks again, about once a microsecond,
  // for some tens of microseconds before it sleeps, sparing a sleep and a
  // wake-up per unit; and on POSIX a sleeper that a post wakes does not
  // preempt the running poster (it sleeps as a batch thread, and has its own
  // policy back when the wait returns). A semaphore used as a lock gains
  // nothing from it: spinning there slowed the holder.
  enum class waiting { sleep_at_once, spin_first };

  // Creates both objects; nullptr when either cannot be made (nothing stays open).
  static std::unique_ptr<semaphore_objects> create(std::int32_t initial_count,
                                                   waiting how = waiting::sleep_at_once);

  ~semaphore_objects();  // closes the interrupt event, then the semaphore
  semaphore_objects(const semaphore_objects&) = delete;
  semaphore_objects& operator=(const semaphore_objects&) = delete;

  // Blocks until a unit is available (taken, even when interrupted) or the
  // interrupt is set and no unit is left. With `left`, a unit taken also
  // tells how many were still there just after it, or -1 where the
  // platform cannot tell (Windows).
  wait_result wait(std::int32_t* left = nullptr);
  // Takes up to n units that are there now, without blocking; how many.
  std::int32_t take_up_to(std::int32_t n);
  // Adds one unit; false (count unchanged) past max_count or on failure.
  bool post();
  // Sets the sticky interrupt; false on failure.
  bool interrupt();

  struct impl;

 private:
  explicit semaphore_objects(impl* p) : impl_(p) {}
  impl* impl_;
};

}  // namespace platform
