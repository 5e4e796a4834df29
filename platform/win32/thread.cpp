#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cstdint>

#include "platform/fault_injection.h"

namespace platform {

// A thread_handle is the thread's kernel handle itself; no record is
// allocated, so starting a thread has no failure of its own.
namespace {
HANDLE native(thread_handle h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

// _beginthreadex wants a __stdcall body; on x64 there is one calling convention.
static_assert(sizeof(void*) == 8, "thread bodies are passed to _beginthreadex unchanged on x64 only");

thread_handle start_thread(thread_body body, void* argument) {
  if (fault_injection::should_fail(fault_injection::call::thread_start)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Returning from body ends the thread through _endthreadex with its result.
  std::uintptr_t h = _beginthreadex(nullptr, 0, body, argument, 0, nullptr);
  return reinterpret_cast<thread_handle>(h);
}

void join_thread(thread_handle handle) { WaitForSingleObject(native(handle), INFINITE); }

void join_threads(const thread_handle* handles, std::size_t count) {
  HANDLE batch[MAXIMUM_WAIT_OBJECTS];
  while (count > 0) {
    const std::size_t n = std::min<std::size_t>(count, MAXIMUM_WAIT_OBJECTS);
    for (std::size_t i = 0; i < n; ++i) batch[i] = native(handles[i]);
    if (WaitForMultipleObjects(static_cast<DWORD>(n), batch, TRUE, INFINITE) == WAIT_FAILED) {
      // A handle the batch call refuses (a duplicate, say) is still waited for.
      for (std::size_t i = 0; i < n; ++i) WaitForSingleObject(batch[i], INFINITE);
    }
    handles += n;
    count -= n;
  }
}

void close_thread(thread_handle handle) { CloseHandle(native(handle)); }

}  // namespace platform
