// Counts this process's threads from /proc.
#include <filesystem>

#include "tests/support/thread_count.h"

namespace testing_support {

std::optional<std::size_t> count_threads() {
  std::error_code error;
  // Each thread of this process shows as one entry under /proc/self/task; an error opening or
  // stepping the iterator gives nothing rather than a partial count.
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  if (error) return std::nullopt;
  std::size_t n = 0;
  for (; tasks != std::filesystem::directory_iterator(); tasks.increment(error)) {
    if (error) return std::nullopt;
    ++n;
  }
  return n;
}

}  // namespace testing_support
