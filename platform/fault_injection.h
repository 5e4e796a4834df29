#pragma once

namespace platform::fault_injection {

// Test seams: make the platform's creation calls fail on demand, so tests can
// drive the logic's failure paths without touching the logic's own code.
enum class call { thread_start, event_create, semaphore_create, semaphore_post };

// From now on, the call numbered `index` (0 = the next one) of that kind fails.
void fail_at(call kind, long index);
// Every kind works normally again.
void reset();

// Used by the platform implementations: counts one call, true when it must fail.
bool should_fail(call kind);

}  // namespace platform::fault_injection
