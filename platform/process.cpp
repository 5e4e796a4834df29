#include "platform/process.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<process_end_hook> end_hook{nullptr};
}  // namespace

void set_process_end_hook(process_end_hook hook) { end_hook.store(hook); }

// Taken by the first thread that ends the process; a second one ends it at
// once without a second report.
void run_process_end_hook(int status) {
  const auto hook = end_hook.exchange(nullptr);
  if (!hook) return;
  try {
    hook(status);
  } catch (...) {
    // Out of memory, say: the process ends all the same.
  }
}

}  // namespace platform
