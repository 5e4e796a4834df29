/*
 * Wraps one manual-reset Win32 event, created unset. A set stays until destruction closes the
 * handle, releasing every present and later waiter. A failed or injected create returns nullptr
 * with a last-error code.
 */
#include "platform/event.h"

#include <windows.h>

#include <new>

#include "platform/fault_injection.h"

namespace platform {

// The event owns its kernel handle, closed by the destructor.
struct event::impl {
  HANDLE handle;
};

std::unique_ptr<event> event::create() {
  if (fault_injection::should_fail(fault_injection::call::event_create)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return nullptr;
  auto* p = new (std::nothrow) impl{h};
  event* e = p ? new (std::nothrow) event(p) : nullptr;
  // A failed allocation leaves a handle that no object owns yet, so it is closed here and the code
  // becomes out of memory.
  if (e == nullptr) {
    delete p;
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return std::unique_ptr<event>(e);
}

event::~event() {
  CloseHandle(impl_->handle);
  delete impl_;
}

bool event::set() { return SetEvent(impl_->handle) != 0; }

void event::wait() { WaitForSingleObject(impl_->handle, INFINITE); }

bool event::wait_for(std::uint32_t milliseconds) {
  // A timeout and a failed wait both report false.
  return WaitForSingleObject(impl_->handle, milliseconds) == WAIT_OBJECT_0;
}

}  // namespace platform
