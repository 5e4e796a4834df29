#pragma once
#include <cstddef>
#include <utility>

namespace platform {

// An owned handle of a started thread. Opaque; the thread that starts it
// joins and closes it.
struct thread_record;
using thread_handle = thread_record*;

using thread_body = unsigned (*)(void* argument);

// Starts a thread with the default stack size, running at once
// (_beginthreadex / pthread_create); nullptr when no thread could be started.
thread_handle start_thread(thread_body body, void* argument);

// Waits with no time limit until the thread has ended.
void join_thread(thread_handle handle);

// Waits until every one of the threads has ended (on Windows in calls of at
// most 64 handles each).
void join_threads(const thread_handle* handles, std::size_t count);

// Releases the handle; the thread must have been joined.
void close_thread(thread_handle handle);

// A started thread, owned by one object: move-only, and joined and closed in
// one step, at the latest when the object goes. Whoever destroys it must
// first have made sure the thread will end.
class thread {
 public:
  thread() noexcept = default;
  // Empty when no thread could be started.
  thread(thread_body body, void* argument) : handle_(start_thread(body, argument)) {}
  thread(thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  thread& operator=(thread&& other) noexcept {
    if (this != &other) {
      join();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~thread() { join(); }

  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Waits with no time limit for the thread to end and releases it; nothing
  // when empty.
  void join() noexcept {
    if (!handle_) return;
    join_thread(handle_);
    close_thread(std::exchange(handle_, nullptr));
  }

  // Joins every thread of the array in as few waits as the platform allows,
  // then releases them; empty entries are skipped.
  static void join_all(thread* threads, std::size_t count);

 private:
  thread_handle handle_ = nullptr;
};

}  // namespace platform
