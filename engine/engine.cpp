#include "engine/engine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/event.h"
#include "platform/service.h"
#include "platform/thread.h"
#include "platform/thread_id.h"
#include "queue/work_queue.h"
#include "redis/redis_queue.h"
#include "script/callbacks.h"
#include "script/debug_log.h"
#include "script/host_functions.h"
#include "script/script_state.h"
#include "script/work_item.h"

namespace {

// Any reason a start cannot go on that carries no error of its own.
struct start_failure {};

// Items that top-level code added while the states were built, before the
// queue existed. Whatever is still here when the engine goes is freed unhandled.
struct early_item_list {
  std::vector<work_item*> items;
  ~early_item_list() {
    for (work_item* item : items) free_work_item(item);
  }
};

// The worker states, closed in index order (a vector leaves its order open).
struct worker_state_list {
  std::vector<std::unique_ptr<script_state>> states;
  ~worker_state_list() {
    for (auto& state : states) state.reset();
  }
};

void log_error(const char* name, const script_exec_error& error) {
  debug_log_error(std::string("error:") + name + " code:" + std::to_string(error.code) + " message:" + error.message);
}

// One engine thread's counters, each on its own cache line: the thread bumps
// them without meeting the others.
struct alignas(64) thread_counts {
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> errors{0};
  // Items a worker took at once and has not yet handed to on_work: to a
  // script they are still queued.
  std::atomic<std::uint64_t> in_batch{0};
};

// The one-shot notice of engine_notice_next_change.
std::atomic<void (*)()> change_notice{nullptr};

// After a counter changed. Both sides use sequentially consistent operations,
// so either the changing thread sees the notice or the reporter, which asks
// first and reads the counts after, sees the change.
void note_change() {
  if (change_notice.load()) {
    if (auto notice = change_notice.exchange(nullptr)) notice();
  }
}

// Logs without letting a failure to log end the loop.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// The one engine. The constructor builds everything in the order of the
// members below and starts the threads, or throws after what it built is gone
// again: the members then go in reverse, each only if it was made. stop()
// ends the threads in the order that lets every queued item through; deleting
// the engine then closes the states. Built, stopped and deleted by one thread
// at a time, under engine_mutex; the engine threads use it only between their
// start and their join.
class engine {
 public:
  explicit engine(const service_config& config);
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  void stop();
  engine_counts counts() const;
  // Items queued and not yet taken; while the states are built (only the
  // building thread runs script code then), the items kept for the queue.
  std::uint64_t queued() const;
  // work_sink's target: queues the item, or keeps it until the queue exists.
  // On any failure the item is freed and the error goes on.
  void take(work_item* item);

 private:
  struct worker_context {
    engine* owner;
    std::size_t index;
  };
  void count_error(std::size_t thread) {
    thread_counts_[thread].errors.fetch_add(1);
    note_change();
  }
  static unsigned worker_main(void* context);
  static unsigned wake_main(void* owner);
  template <class Source>
  void work(Source& source, std::size_t index, script_state& state, std::int32_t thread_id);
  void wait_for_start();
  void wake_pause(std::uint64_t milliseconds);
  void release_workers() noexcept;
  void free_queued_items() noexcept;

  const service_config& config_;
  std::atomic<bool> running_{false};
  early_item_list early_items_;
  std::unique_ptr<script_state> main_state_;
  worker_state_list worker_states_;
  // Exactly one of the two once built: the in-process queue, which the
  // workers call directly, or a queue shared with other processes.
  std::unique_ptr<work_queue> queue_;
  std::unique_ptr<work_source> shared_;
  // No on_wake in this process: it only takes work that others add.
  bool consumer_only_ = false;
  std::unique_ptr<platform::event> wake_event_;
  std::vector<worker_context> worker_contexts_;
  // One per worker, then the wake thread's.
  std::unique_ptr<thread_counts[]> thread_counts_;
  std::atomic<std::uint64_t> added_{0};
  // Workers not yet ended, and the event the last one sets while a stop
  // reports its drain.
  std::atomic<std::size_t> workers_running_{0};
  std::atomic<platform::event*> drained_event_{nullptr};
  // Held by the starting thread until every thread has started: no thread
  // touches an item or calls the script before the start is sure to succeed.
  std::mutex start_gate_;
  std::vector<platform::thread> worker_threads_;
  platform::thread wake_thread_;
};

// The engine that items go to; null while none is being built or running, so
// that add_work from a state being closed (a __gc) is refused, not kept.
std::atomic<engine*> current{nullptr};

struct no_work_queue : std::runtime_error {
  no_work_queue() : std::runtime_error("no work queue is available") {}
};

std::uint64_t current_queue_length() {
  const engine* owner = current.load(std::memory_order_acquire);
  return owner ? owner->queued() : 0;
}

void sink_to_queue(work_item* item) {
  engine* owner = current.load(std::memory_order_acquire);
  if (!owner) {
    free_work_item(item);
    throw no_work_queue();
  }
  owner->take(item);
}

engine::engine(const service_config& config) : config_(config) {
  current.store(this);
  std::unique_lock<std::mutex> gate(start_gate_, std::defer_lock);
  try {
    const std::uint64_t worker_num = config.worker_num;
    const auto loaded = [&](std::uint64_t states) {
      if (engine_progress.state_loaded) engine_progress.state_loaded(states, 1 + worker_num);
    };
    const queue_config& queue = config.queue;
    if (queue.type != "memory" && queue.type != "redis")
      throw work_source_error(0, "queue type \"" + queue.type + "\" is unknown (memory or redis)");
    if (queue.role != "both" && queue.role != "consumer")
      throw work_source_error(0, "queue role \"" + queue.role + "\" is unknown (both or consumer)");
    consumer_only_ = queue.role == "consumer";
    main_state_ = std::make_unique<script_state>(config.script_path);
    if (worker_num == 0 || worker_num > max_worker_num) throw start_failure{};
    loaded(1);
    worker_states_.states.reserve(worker_num);
    for (std::uint64_t i = 0; i < worker_num; ++i) {
      worker_states_.states.push_back(std::make_unique<script_state>(config.script_path));
      loaded(2 + i);
    }

    if (queue.type == "redis") {
      shared_ = make_redis_queue(redis_settings{queue.address, queue.stream, queue.group, queue.reclaim_after,
                                                queue.password_file, static_cast<std::size_t>(worker_num)});
    } else {
      queue_ = std::make_unique<work_queue>(static_cast<std::size_t>(worker_num));
      // The items of top-level code go first, in call order, while no thread
      // exists; a push that fails stores nothing, and the rest stay listed.
      for (work_item*& item : early_items_.items) {
        queue_->push(item);
        item = nullptr;
        added_.fetch_add(1);
      }
      early_items_.items.clear();
    }

    running_.store(true);
    wake_event_ = platform::event::create();
    if (!wake_event_) throw start_failure{};
    thread_counts_ = std::make_unique<thread_counts[]>(worker_num + 1);
    workers_running_.store(worker_num);
    worker_contexts_.reserve(worker_num);
    for (std::uint64_t j = 0; j < worker_num; ++j) worker_contexts_.push_back({this, j});
    worker_threads_.reserve(worker_num);
    gate.lock();
    for (auto& context : worker_contexts_) {
      worker_threads_.emplace_back(worker_main, &context);
      if (!worker_threads_.back()) throw start_failure{};
    }
    wake_thread_ = platform::thread(wake_main, this);
    if (!wake_thread_) throw start_failure{};
    // Into the shared queue only now that the start cannot fail for want of
    // a thread: as with the memory queue, a failed start hands none out.
    for (work_item*& item : early_items_.items) {
      shared_->push(item);
      item = nullptr;
    }
    early_items_.items.clear();
  } catch (...) {
    running_.store(false);
    current.store(nullptr);
    if (queue_) {
      // The workers wait at the gate: the queued items go unhandled.
      free_queued_items();
      release_workers();
    }
    if (shared_) release_workers();
    if (gate.owns_lock()) gate.unlock();
    platform::thread::join_all(worker_threads_.data(), worker_threads_.size());
    throw;
  }
}

void engine::take(work_item* item) {
  // A push that throws stored nothing: the item is freed on every failure.
  try {
    if (queue_) {
      queue_->push(item);
    } else if (shared_ && early_items_.items.empty()) {
      shared_->push(item);
    } else {
      early_items_.items.push_back(item);
      return;
    }
    added_.fetch_add(1);
    note_change();
  } catch (const threadutil::semaphore_error&) {
    free_work_item(item);
    throw std::runtime_error("the work queue failed");
  } catch (...) {
    free_work_item(item);
    throw;
  }
}

void engine::stop() {
  running_.store(false);
  wake_event_->set();
  // The wake thread may be inside on_wake, adding items: the queue is
  // interrupted only once it has ended, so no worker leaves before its last
  // item is queued.
  wake_thread_.join();
  // While the workers drain the queue, its progress is reported about once
  // a second; without an event to wait on, the stop just waits.
  std::unique_ptr<platform::event> drained;
  if (engine_progress.draining) drained = platform::event::create();
  drained_event_.store(drained.get());
  release_workers();
  if (drained) {
    while (workers_running_.load() != 0 && !drained->wait_for(1000)) engine_progress.draining(counts());
  }
  platform::thread::join_all(worker_threads_.data(), worker_threads_.size());
  drained_event_.store(nullptr);
  // The states close after this; what their finalisers add has nowhere to go.
  current.store(nullptr);
  // Nothing is left in practice: a worker only leaves once the queue is empty.
  free_queued_items();
}

std::uint64_t engine::queued() const {
  // The shared queue: the group's entries not yet delivered to any consumer.
  if (shared_ && early_items_.items.empty()) return shared_->size();
  if (!queue_) return early_items_.items.size();
  std::uint64_t n = queue_->size();
  if (thread_counts_) {
    for (std::size_t i = 0; i < worker_contexts_.size(); ++i) n += thread_counts_[i].in_batch.load(std::memory_order_relaxed);
  }
  return n;
}

engine_counts engine::counts() const {
  engine_counts c;
  try {
    c.queued = queued();
  } catch (...) {
    c.queued = 0;  // the shared queue cannot be asked now; its outage has its own line
  }
  c.added = added_.load();
  for (std::size_t i = 0; i <= worker_threads_.size(); ++i) {
    c.handled += thread_counts_[i].handled.load();
    c.errors += thread_counts_[i].errors.load();
  }
  return c;
}

void engine::release_workers() noexcept {
  if (shared_) {
    try {
      shared_->interrupt();
    } catch (...) {
    }
    return;
  }
  try {
    queue_->interrupt();
  } catch (...) {
    // Without the interrupt, a worker blocked in pop would never wake: queue
    // one null sentinel per worker behind the real items instead, so every
    // queued item is still handled before the workers leave.
    for (std::size_t j = 0; j < worker_threads_.size(); ++j) {
      try {
        queue_->push(nullptr);
      } catch (...) {
      }
    }
  }
}

// Only while no worker takes items.
void engine::free_queued_items() noexcept {
  if (!queue_) return;
  try {
    while (queue_->size() > 0) free_work_item(queue_->pop());
  } catch (...) {
  }
}

void engine::wait_for_start() { std::lock_guard<std::mutex> started(start_gate_); }

// The pause after each wake: at least `milliseconds`, ended at once by the
// wake event. The platform wait takes 32 bits and reads 0xFFFFFFFF as no
// limit, so a longer pause is waited in pieces instead of being truncated.
void engine::wake_pause(std::uint64_t milliseconds) {
  constexpr std::uint64_t longest_piece = 0xFFFFFFFEu;
  while (milliseconds > 0) {
    const std::uint64_t piece = milliseconds < longest_piece ? milliseconds : longest_piece;
    if (wake_event_->wait_for(static_cast<std::uint32_t>(piece))) return;
    milliseconds -= piece;
  }
}

unsigned engine::worker_main(void* p) {
  const auto& context = *static_cast<worker_context*>(p);
  engine& owner = *context.owner;
  owner.wait_for_start();
  script_state& state = *owner.worker_states_.states[context.index];
  // A thread keeps its identifier for life; reading it once spares a
  // system call per item where the platform has no cheap read of it.
  const auto thread_id = static_cast<std::int32_t>(platform::current_thread_id());
  // Chosen once per thread: the in-process queue is called directly.
  if (owner.queue_) {
    owner.work(*owner.queue_, context.index, state, thread_id);
  } else {
    owner.work(*owner.shared_, context.index, state, thread_id);
  }
  // The last worker out ends the wait of a stop that reports its drain.
  if (owner.workers_running_.fetch_sub(1) == 1) {
    if (platform::event* drained = owner.drained_event_.load()) drained->set();
  }
  return 0;
}

template <class Source>
void engine::work(Source& source, std::size_t index, script_state& state, std::int32_t thread_id) {
  thread_counts& counts = thread_counts_[index];
  // A worker leaves only through the interrupted, empty queue: the interrupt
  // comes after the wake thread has ended, so the items of the last on_wake
  // are all still taken.
  // Small items are taken a few at a time: one hand-off for several.
  constexpr std::size_t batch_size = 16;
  work_item* batch[batch_size];
  for (bool stop = false; !stop;) {
    std::size_t taken;
    try {
      taken = source.take(index, batch, batch_size);
    } catch (const threadutil::semaphore_interrupted&) {
      break;
    } catch (...) {
      guarded([] { debug_log_error("error: work queue failed; worker ends"); });
      count_error(index);
      break;
    }
    for (std::size_t i = 0; i < taken; ++i) {
      counts.in_batch.store(taken - i - 1, std::memory_order_relaxed);
      if (!batch[i]) {  // stop sentinel, used only when the interrupt failed
        stop = true;
        continue;
      }
      try {
        call_on_work(state, batch[i], thread_id);
      } catch (const script_exec_error& error) {
        guarded([&] { log_error(" on_work", error); });
        counts.errors.fetch_add(1);
      } catch (...) {
        guarded([] { log_error(" on_work", script_exec_error{4, "not enough memory"}); });
        counts.errors.fetch_add(1);
      }
      counts.handled.fetch_add(1);
      note_change();
    }
    // A failed on_work counts as handled too: its item is not handed out again.
    try {
      source.handled(index);
    } catch (...) {
      guarded([] { debug_log_error("error: work queue failed; worker ends"); });
      count_error(index);
      break;
    }
  }
}

unsigned engine::wake_main(void* p) {
  engine& owner = *static_cast<engine*>(p);
  owner.wait_for_start();
  if (owner.consumer_only_) {
    owner.wake_event_->wait();
    return 0;
  }
  while (owner.running_.load()) {
    try {
      call_on_wake(*owner.main_state_);
    } catch (const script_exec_error& error) {
      guarded([&] { log_error(" on_wake", error); });
      owner.count_error(owner.worker_threads_.size());
    } catch (...) {
      guarded([] { log_error(" on_wake", script_exec_error{4, "not enough memory"}); });
      owner.count_error(owner.worker_threads_.size());
    }
    owner.wake_pause(owner.config_.wake_interval);
  }
  return 0;
}

// The process's engine. Deliberately never destroyed by a static destructor:
// if something ends the process with exit() while engine threads run, they
// must not find their engine gone.
std::mutex engine_mutex;
engine* the_engine = nullptr;

}  // namespace

engine_progress_hooks engine_progress;

bool engine_read_counts(engine_counts& counts) {
  // A start or stop under way holds the lock; the count waits for the next look.
  std::unique_lock<std::mutex> guard(engine_mutex, std::try_to_lock);
  if (!guard.owns_lock() || !the_engine) return false;
  counts = the_engine->counts();
  return true;
}

void engine_notice_next_change(void (*notice)()) { change_notice.store(notice); }

bool engine_start() {
  std::lock_guard<std::mutex> guard(engine_mutex);
  if (the_engine) return false;
  work_sink = sink_to_queue;
  queue_length_source.store(current_queue_length, std::memory_order_release);
  try {
    the_engine = new engine(configuration);
  } catch (const work_source_error& error) {
    // Only a configuration with a queue element gets here: the reason in one
    // line, and a code for the service manager (1 when there is none).
    guarded([&] { debug_log_error(std::string("error: queue: ") + error.what()); });
    platform::set_last_error(error.code);
    return false;
  } catch (...) {  // script_load_error, no memory, a platform object or thread that could not be made
    return false;
  }
  return true;
}

void engine_stop() {
  std::lock_guard<std::mutex> guard(engine_mutex);
  if (!the_engine) return;
  the_engine->stop();
  // Closes the states after the queue, worker states in index order, then the main state.
  delete std::exchange(the_engine, nullptr);
}
