#pragma once
#include <cstddef>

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

}  // namespace platform
