/*
 * Sends each debug line to the test observer while one is set, and otherwise to the platform's
 * writer; error lines follow the same route.
 */
#include "platform/debug_output.h"

namespace platform {

std::atomic<debug_output_observer_fn> debug_output_observer{nullptr};

void debug_output(const char* line) {
  // While an observer is set, it takes the line in place of the system stream, so a line never
  // reaches both.
  if (const auto observer = debug_output_observer.load(std::memory_order_acquire)) {
    observer(line);
    return;
  }
  write_debug_line(line);
}

void debug_output_error(const char* line) {
  if (const auto observer = debug_output_observer.load(std::memory_order_acquire)) {
    observer(line);
    return;
  }
  write_debug_error_line(line);
}

}  // namespace platform
