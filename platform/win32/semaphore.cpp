/*
 * Builds the interruptible semaphore from a Win32 semaphore holding the count and a manual-reset
 * event, created unset, that serves as the interrupt; nothing here ever resets it. Every wait
 * passes the semaphore as the first handle, so WaitForMultipleObjects reports a free unit before
 * the interrupt. Units posted after an interrupt are still handed out. Creation undoes whatever it
 * had opened when a later step fails.
 */
#include "platform/semaphore.h"

#include <windows.h>

#include <new>

#include "platform/fault_injection.h"

namespace platform {

// Both kernel handles belong to the object; the semaphore comes first in every
// wait so that a unit still available wins over the interrupt.
struct semaphore_objects::impl {
  HANDLE objects[2];  // semaphore, interrupt event
};

// WaitForMultipleObjects decides how to wait; `waiting` is a POSIX matter.
std::unique_ptr<semaphore_objects> semaphore_objects::create(std::int32_t initial_count, waiting) {
  if (fault_injection::should_fail(fault_injection::call::semaphore_create)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE sem = CreateSemaphoreA(nullptr, initial_count, max_count, nullptr);
  if (sem == nullptr) return nullptr;
  HANDLE interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (interrupt_event == nullptr) {
    // CloseHandle could overwrite the creation error, so it is saved and restored.
    const DWORD error = GetLastError();
    CloseHandle(sem);
    SetLastError(error);
    return nullptr;
  }
  auto* p = new (std::nothrow) impl{{sem, interrupt_event}};
  semaphore_objects* s = p ? new (std::nothrow) semaphore_objects(p) : nullptr;
  if (s == nullptr) {
    delete p;
    CloseHandle(interrupt_event);
    CloseHandle(sem);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return std::unique_ptr<semaphore_objects>(s);
}

semaphore_objects::~semaphore_objects() {
  CloseHandle(impl_->objects[1]);
  CloseHandle(impl_->objects[0]);
  delete impl_;
}

semaphore_objects::wait_result semaphore_objects::wait(std::int32_t* left) {
  // Windows cannot report the count a wait leaves, so left is -1 whatever the outcome.
  if (left) *left = -1;
  switch (WaitForMultipleObjects(2, impl_->objects, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
      return wait_result::unit_taken;
    case WAIT_OBJECT_0 + 1:
      return wait_result::interrupted;
    default:
      return wait_result::failed;
  }
}

std::int32_t semaphore_objects::take_up_to(std::int32_t n) {
  // Each zero-timeout wait takes one unit; the loop stops at the first that finds none. An n of 0
  // or less takes nothing, and the interrupt is not looked at.
  std::int32_t taken = 0;
  while (taken < n && WaitForSingleObject(impl_->objects[0], 0) == WAIT_OBJECT_0) ++taken;
  return taken;
}

bool semaphore_objects::post() {
  if (fault_injection::should_fail(fault_injection::call::semaphore_post)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return false;
  }
  // ReleaseSemaphore fails when one more unit would pass max_count, and then the count stays as it
  // was.
  return ReleaseSemaphore(impl_->objects[0], 1, nullptr) != 0;
}

bool semaphore_objects::interrupt() { return SetEvent(impl_->objects[1]) != 0; }

}  // namespace platform
