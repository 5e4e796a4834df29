#pragma once
// A waiter for the blocking calls of the semaphore and the work queue.
#include <functional>
#include <utility>

#include "queue/semaphore.h"
#include "tests/support/threads.h"

namespace testing_support {

enum class outcome { running, returned, interrupted, error };

class semaphore_waiter : public waiter<outcome> {
 public:
  explicit semaphore_waiter(std::function<void()> body)
      : waiter<outcome>(std::move(body), outcome::running, outcome::returned, classify) {}

 private:
  static outcome classify() {
    try {
      throw;
    } catch (const threadutil::semaphore_interrupted&) {
      return outcome::interrupted;
    } catch (const threadutil::semaphore_error&) {
      return outcome::error;
    }
  }
};

}  // namespace testing_support
