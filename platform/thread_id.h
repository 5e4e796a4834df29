#pragma once
#include <cstdint>

namespace platform {

// Operating-system identifier of the calling thread (GetCurrentThreadId / gettid).
std::uint32_t current_thread_id();

}  // namespace platform
