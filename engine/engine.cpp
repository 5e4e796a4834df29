#include "engine/engine.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/process_args.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/thread_id.h"
#include "queue/work_queue.h"
#include "script/callbacks.h"
#include "script/debug_log.h"
#include "script/script_state.h"
#include "script/work_item.h"

namespace {

enum class lifecycle { not_started, started, stopped };

// The engine's process-wide state. Built and torn down under engine_mutex by
// the thread that starts or stops the engine; the engine threads only read
// it, and only between their start and their join.
std::mutex engine_mutex;
lifecycle engine_lifecycle = lifecycle::not_started;
const service_config* engine_config = nullptr;
script_state* main_state = nullptr;
script_state** worker_states = nullptr;
work_queue* queue = nullptr;
std::atomic<bool> running{false};
std::unique_ptr<platform::event> wake_event;
platform::thread_handle wake_thread = nullptr;
platform::thread_handle* worker_threads = nullptr;

// Items that script top-level code added while the states were built, before
// the queue existed; handed to the queue in call order once it exists.
std::vector<work_item*> early_items;

void free_early_items() {
  for (work_item* item : early_items) free_work_item(item);
  early_items.clear();
  early_items.shrink_to_fit();
}

void sink_to_queue(work_item* item) {
  if (!queue) {
    try {
      early_items.push_back(item);
    } catch (...) {
      free_work_item(item);
      throw;
    }
    return;
  }
  try {
    queue->push(item);
  } catch (const std::bad_alloc&) {
    free_work_item(item);  // push stored nothing
    throw;
  }
}

// Frees whatever is still queued; only once no worker runs any more.
void free_queued_items() {
  if (!queue) return;
  try {
    queue->interrupt();
    for (;;) delete queue->pop();
  } catch (...) {
    // interrupted and empty: done
  }
}

void destroy_states(std::uint64_t workers_made) {
  if (worker_states) close_worker_states(workers_made);
  delete main_state;
  main_state = nullptr;
}

// Releases what engine_start built, in the reverse order of building. The
// worker threads in `threads_started` have been started; everything else is
// released only if it exists.
void release_after_failed_start(std::uint64_t threads_started, std::uint64_t workers_made) {
  running.store(false);
  if (threads_started > 0) {
    try {
      queue->interrupt();
    } catch (...) {
      // As in engine_stop: null sentinels release the workers instead.
      for (std::uint64_t j = 0; j < threads_started; ++j) {
        try {
          queue->push(nullptr);
        } catch (...) {
        }
      }
    }
    for (std::uint64_t j = 0; j < threads_started; ++j) {
      platform::join_thread(worker_threads[j]);
      platform::close_thread(worker_threads[j]);
    }
  }
  delete[] worker_threads;
  worker_threads = nullptr;
  wake_event.reset();
  free_queued_items();
  delete queue;
  queue = nullptr;
  free_early_items();
  destroy_states(workers_made);
  engine_config = nullptr;
}

void log_error(const char* name, const script_exec_error& error) {
  debug_log(std::string("error:") + name + " code:" + std::to_string(error.code) + " message:" + error.message);
}

// Logs without letting a failure to log end the loop.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// The pause after each wake: at least `milliseconds`, ended at once by the
// wake event. The platform wait takes 32 bits and reads 0xFFFFFFFF as no
// limit, so a longer pause is waited in pieces instead of being truncated.
void wake_pause(std::uint64_t milliseconds) {
  constexpr std::uint64_t longest_piece = 0xFFFFFFFEu;
  while (milliseconds > 0) {
    const std::uint64_t piece = milliseconds < longest_piece ? milliseconds : longest_piece;
    if (wake_event->wait_for(static_cast<std::uint32_t>(piece))) return;
    milliseconds -= piece;
  }
}

}  // namespace

unsigned worker_main(void* worker_index) {
  const auto index = reinterpret_cast<std::uintptr_t>(worker_index);
  script_state& state = *worker_states[index];
  // A thread keeps its identifier for life; reading it once spares a
  // system call per item where the platform has no cheap read of it.
  const auto thread_id = static_cast<std::int32_t>(platform::current_thread_id());
  // A worker leaves only through the interrupted, empty queue: the interrupt
  // comes after the wake thread has ended, so the items of the last on_wake
  // are all still taken.
  for (;;) {
    work_item* item;
    try {
      item = queue->pop();
    } catch (const threadutil::semaphore_interrupted&) {
      break;
    } catch (...) {
      guarded([] { debug_log("error: work queue failed; worker ends"); });
      break;
    }
    if (!item) break;  // stop sentinel, used only when the interrupt failed
    try {
      call_on_work(state, item, thread_id);
    } catch (const script_exec_error& error) {
      guarded([&] { log_error(" on_work", error); });
    } catch (...) {
      guarded([] { log_error(" on_work", script_exec_error{4, "not enough memory"}); });
    }
  }
  return 0;
}

unsigned wake_main(void*) {
  while (running.load()) {
    try {
      call_on_wake(*main_state);
    } catch (const script_exec_error& error) {
      guarded([&] { log_error(" on_wake", error); });
    } catch (...) {
      guarded([] { log_error(" on_wake", script_exec_error{4, "not enough memory"}); });
    }
    wake_pause(engine_config->wake_interval);
  }
  return 0;
}

void close_worker_states(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) delete worker_states[i];
  delete[] worker_states;
  worker_states = nullptr;
}

bool engine_start() {
  std::lock_guard<std::mutex> guard(engine_mutex);
  if (engine_lifecycle == lifecycle::started) return false;

  work_sink = sink_to_queue;
  engine_config = &configuration;
  const std::uint64_t worker_num = engine_config->worker_num;
  const std::string& path = engine_config->script_path;

  try {
    main_state = new script_state(path);
  } catch (...) {  // script_load_error or no memory
    free_early_items();
    engine_config = nullptr;
    return false;
  }

  if (worker_num == 0 || worker_num > max_worker_num) {
    release_after_failed_start(0, 0);
    return false;
  }
  worker_states = new (std::nothrow) script_state*[worker_num];
  if (!worker_states) {
    release_after_failed_start(0, 0);
    return false;
  }
  for (std::uint64_t i = 0; i < worker_num; ++i) {
    try {
      worker_states[i] = new script_state(path);
    } catch (...) {
      release_after_failed_start(0, i);
      return false;
    }
  }

  try {
    queue = new work_queue();
    for (work_item* item : early_items) queue->push(item);
    early_items.clear();
  } catch (...) {
    // Items pushed so far are in the queue and freed with it; the rest stay in early_items.
    std::size_t pushed = queue ? queue->size() : 0;
    early_items.erase(early_items.begin(), early_items.begin() + static_cast<std::ptrdiff_t>(pushed));
    release_after_failed_start(0, worker_num);
    return false;
  }

  running.store(true);
  wake_event = platform::event::create();
  worker_threads = wake_event ? new (std::nothrow) platform::thread_handle[worker_num] : nullptr;
  if (!worker_threads) {
    release_after_failed_start(0, worker_num);
    return false;
  }
  for (std::uint64_t j = 0; j < worker_num; ++j) {
    worker_threads[j] = platform::start_thread(worker_main, reinterpret_cast<void*>(static_cast<std::uintptr_t>(j)));
    if (!worker_threads[j]) {
      release_after_failed_start(j, worker_num);
      return false;
    }
  }
  wake_thread = platform::start_thread(wake_main, nullptr);
  if (!wake_thread) {
    release_after_failed_start(worker_num, worker_num);
    return false;
  }
  engine_lifecycle = lifecycle::started;
  return true;
}

void engine_stop() {
  std::lock_guard<std::mutex> guard(engine_mutex);
  if (engine_lifecycle != lifecycle::started) return;
  const std::uint64_t worker_num = engine_config->worker_num;

  running.store(false);
  wake_event->set();
  // The wake thread may be inside on_wake, adding items: the queue is
  // interrupted only once it has ended, so no worker leaves before its last
  // item is queued.
  platform::join_thread(wake_thread);
  try {
    queue->interrupt();
  } catch (...) {
    // Without the interrupt, a worker blocked in pop would never wake: queue
    // one null sentinel per worker behind the real items instead, so every
    // queued item is still handled before the workers leave.
    for (std::uint64_t j = 0; j < worker_num; ++j) {
      try {
        queue->push(nullptr);
      } catch (...) {
      }
    }
  }
  platform::join_threads(worker_threads, worker_num);

  platform::close_thread(wake_thread);
  wake_thread = nullptr;
  for (std::uint64_t j = 0; j < worker_num; ++j) platform::close_thread(worker_threads[j]);
  delete[] worker_threads;
  worker_threads = nullptr;

  wake_event.reset();
  // Nothing is left in practice: a worker only leaves once the queue is
  // empty. Free whatever a race might leave rather than leak it.
  free_queued_items();
  delete queue;
  queue = nullptr;
  close_worker_states(worker_num);
  delete main_state;
  main_state = nullptr;
  engine_config = nullptr;
  engine_lifecycle = lifecycle::stopped;
}

bool engine_run() {
  if (process_args.count < 2 || !process_args.values || !process_args.values[1]) return false;
  try {
    load_config(process_args.values[1]);
  } catch (...) {
    return false;
  }
  return engine_start();
}
