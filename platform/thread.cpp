#include "platform/thread.h"

namespace platform {

void thread::join_all(thread* threads, std::size_t count) {
  // In pieces of 64, the most one Windows wait takes, so no array is allocated.
  constexpr std::size_t piece = 64;
  thread_handle batch[piece];
  for (std::size_t done = 0; done < count;) {
    std::size_t n = 0;
    for (; done < count && n < piece; ++done) {
      if (threads[done].handle_) batch[n++] = std::exchange(threads[done].handle_, nullptr);
    }
    join_threads(batch, n);
    for (std::size_t i = 0; i < n; ++i) close_thread(batch[i]);
  }
}

}  // namespace platform
