#pragma once
#include <cstdint>

// The one engine of the process: the main state for the wake thread, one
// state per worker, the work queue and the threads. engine_start runs on the
// service main thread (through engine_run, service/service_host.h);
// engine_stop on whichever thread stops the service.

// Builds everything and starts the threads; on false everything is released.
bool engine_start();
// Stops a started engine, draining the queue; a no-op in any other state.
// Returns once every engine thread has ended.
void engine_stop();

// The largest worker_num the engine accepts; above it the start fails.
constexpr std::uint64_t max_worker_num = 1024;

// What the status line shows. Threads bump their own counters; nothing here
// costs a lock or a system call per item.
struct engine_counts {
  std::uint64_t queued = 0;   // in the queue now
  std::uint64_t added = 0;    // items that reached the queue since the start
  std::uint64_t handled = 0;  // on_work calls that ended
  std::uint64_t errors = 0;   // error lines the loops wrote
  bool operator==(const engine_counts&) const = default;
};

// The running engine's counts; false while none runs or one is being started
// or stopped. Any thread.
bool engine_read_counts(engine_counts& counts);

// Has `notice` called once, by the next engine thread that changes a count
// (it must be quick and safe on any thread). Lets a status reporter sleep
// while nothing changes.
void engine_notice_next_change(void (*notice)());

// Progress of a start and of a stop, for status reports; set before
// engine_start, null for none. state_loaded runs on the starting thread after
// each script state is built (the main state first: total is 1 + worker_num).
// draining runs on the stopping thread about once a second while the workers
// still drain the queue.
struct engine_progress_hooks {
  void (*state_loaded)(std::uint64_t loaded, std::uint64_t total) = nullptr;
  void (*draining)(const engine_counts& counts) = nullptr;
};
extern engine_progress_hooks engine_progress;
