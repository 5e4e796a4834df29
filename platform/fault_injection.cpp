#include "platform/fault_injection.h"

#include <atomic>

namespace platform::fault_injection {
namespace {
// Calls left before the injected failure; negative means none is armed.
std::atomic<long> countdown[4] = {-1, -1, -1, -1};
}  // namespace

void fail_at(call kind, long index) { countdown[static_cast<int>(kind)].store(index); }

void reset() {
  for (auto& c : countdown) c.store(-1);
}

bool should_fail(call kind) {
  auto& c = countdown[static_cast<int>(kind)];
  if (c.load(std::memory_order_relaxed) < 0) return false;
  return c.fetch_sub(1) == 0;
}

}  // namespace platform::fault_injection
