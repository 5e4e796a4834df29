/*
 * Returns the calling thread's Windows id from GetCurrentThreadId.
 */
#include "platform/thread_id.h"

#include <windows.h>

namespace platform {

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }

}  // namespace platform
