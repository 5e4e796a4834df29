// Counts this process's threads for the engine's tests on Windows, where no
// /proc lists them: a Toolhelp snapshot, filtered to this process.
#include <windows.h>
#include <tlhelp32.h>

#include <cstddef>
#include <optional>

#include "tests/support/thread_count.h"

namespace testing_support {

std::optional<std::size_t> count_threads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::size_t n = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

}  // namespace testing_support
