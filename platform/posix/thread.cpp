/*
 * Starts and joins POSIX threads through a heap record that holds the pthread, the body and its
 * argument. The record itself is the new thread's start argument, and its joined flag lets
 * join_thread, join_threads and close_thread be combined without joining one thread twice.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <new>

#include "platform/fault_injection.h"

namespace platform {

struct thread_record {
  pthread_t thread;
  thread_body body;
  void* argument;
  bool joined = false;
};

namespace {
void* run(void* p) {
  auto* record = static_cast<thread_record*>(p);
  record->body(record->argument);
  return nullptr;
}
}  // namespace

thread_handle start_thread(thread_body body, void* argument) {
  if (fault_injection::should_fail(fault_injection::call::thread_start)) return nullptr;
  auto* record = new (std::nothrow) thread_record{{}, body, argument};
  if (!record) return nullptr;
  // If creation fails, the thread never saw the record, so deleting it here is all the cleanup
  // there is.
  if (pthread_create(&record->thread, nullptr, run, record) != 0) {
    delete record;
    return nullptr;
  }
  return record;
}

void join_thread(thread_handle handle) {
  if (!handle->joined) {
    pthread_join(handle->thread, nullptr);
    handle->joined = true;
  }
}

void join_threads(const thread_handle* handles, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) join_thread(handles[i]);
}

void close_thread(thread_handle handle) {
  // The record is the thread's start argument: it must outlive the thread.
  join_thread(handle);
  delete handle;
}

}  // namespace platform
