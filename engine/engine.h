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
