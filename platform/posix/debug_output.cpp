#include "platform/debug_output.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace platform {

void write_debug_line(const char* line) {
  // One write keeps concurrent lines whole. errno is kept so that a caller
  // about to report its own last error code still finds it.
  const int saved_errno = errno;
  const std::size_t length = std::strlen(line);
  while (write(STDERR_FILENO, line, length) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

}  // namespace platform
