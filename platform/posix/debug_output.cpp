#include "platform/debug_output.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace platform {

std::atomic<debug_output_observer_fn> debug_output_observer{nullptr};

void debug_output(const char* line) {
  if (const auto observer = debug_output_observer.load(std::memory_order_acquire)) {
    observer(line);
    return;
  }
  // One write keeps concurrent lines whole. errno is kept so that a caller
  // about to report its own last error code still finds it.
  const int saved_errno = errno;
  const std::size_t length = std::strlen(line);
  while (write(STDERR_FILENO, line, length) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

}  // namespace platform
