#pragma once
// This process's threads, for tests that check that no thread outlives what
// started it: /proc on Linux, a Toolhelp snapshot on Windows (Wine's view of
// /proc does not show a process's threads).
#include <cstddef>
#include <optional>
#include <thread>

namespace testing_support {

// Nothing when the platform cannot tell.
std::optional<std::size_t> count_threads();

// The count before a case. One thread is started and joined first, so that
// helper threads a runtime starts with the first thread of a process (the
// ThreadSanitizer's, for one) are already there and counted.
inline std::optional<std::size_t> count_threads_at_rest() {
  std::thread([] {}).join();
  return count_threads();
}

}  // namespace testing_support
