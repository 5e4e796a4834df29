/*
 * Turns the platform semaphore objects' results into exceptions: a null create, a false post or
 * interrupt, or a failed wait throws semaphore_error, and an interrupted wait throws
 * semaphore_interrupted; take_up_to passes its count straight through.
 */
#include "queue/semaphore.h"

namespace threadutil {

semaphore::semaphore(std::int32_t initial_count, waiting how)
    : objects_(platform::semaphore_objects::create(initial_count, how)) {
  if (!objects_) throw semaphore_error{};
}

semaphore::~semaphore() = default;

void semaphore::wait(std::int32_t* left) {
  switch (objects_->wait(left)) {
    case platform::semaphore_objects::wait_result::unit_taken:
      return;
    case platform::semaphore_objects::wait_result::interrupted:
      throw semaphore_interrupted{};
    case platform::semaphore_objects::wait_result::failed:
      break;
  }
  // Reached by failed and by any result the switch does not name.
  throw semaphore_error{};
}

std::int32_t semaphore::take_up_to(std::int32_t n) { return objects_->take_up_to(n); }

void semaphore::post() {
  if (!objects_->post()) throw semaphore_error{};
}

void semaphore::interrupt() {
  if (!objects_->interrupt()) throw semaphore_error{};
}

}  // namespace threadutil
