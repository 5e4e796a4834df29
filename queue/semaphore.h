#pragma once
#include <cstdint>
#include <memory>

#include "platform/semaphore.h"

namespace threadutil {

// An operating-system call made by the semaphore failed.
struct semaphore_error {};
// A wait found the semaphore interrupted and no unit available.
struct semaphore_interrupted {};

// A counting semaphore (0 to 2147483647) whose waits can be interrupted for
// good. A wait prefers an available unit to the interrupt, so an interrupted
// semaphore still hands out every unit it holds. Any thread may wait, post
// and interrupt at once; destruction must not overlap them.
class semaphore {
 public:
  using waiting = platform::semaphore_objects::waiting;
  explicit semaphore(std::int32_t initial_count,
                     waiting how = waiting::sleep_at_once);  // throws semaphore_error
  virtual ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Throws semaphore_interrupted, semaphore_error. With `left`: the units
  // still there just after the one taken, or -1 where that is unknown.
  void wait(std::int32_t* left = nullptr);
  // Takes up to n units that are there now, without blocking; how many.
  std::int32_t take_up_to(std::int32_t n);
  void post();       // throws semaphore_error; past the maximum the count stays
  void interrupt();  // throws semaphore_error

 private:
  std::unique_ptr<platform::semaphore_objects> objects_;
};

}  // namespace threadutil
