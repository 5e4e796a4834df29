#include "platform/debug_output.h"

#include <windows.h>

namespace platform {

std::atomic<debug_output_observer_fn> debug_output_observer{nullptr};

void debug_output(const char* line) {
  if (const auto observer = debug_output_observer.load(std::memory_order_acquire)) {
    observer(line);
    return;
  }
  OutputDebugStringA(line);
}

// The debugger output stream has no priorities.
bool standard_error_is_journal() { return false; }

void debug_output_error(const char* line) { debug_output(line); }

}  // namespace platform
