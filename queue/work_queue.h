#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "queue/semaphore.h"
#include "queue/work_source.h"

struct work_item;

// The blocking first-in-first-out queue of work_item pointers between the
// threads that run script code and the workers. Any thread may push and pop;
// size may be read from any thread without the lock. The queue never frees an
// item: a queued item belongs to the queue's single pointer, a popped one to
// the caller of pop. Final, so that code holding a work_queue calls it
// directly: the in-process path pays nothing for the work_source interface.
class work_queue final : public work_source {
 public:
  work_queue();  // throws threadutil::semaphore_error, std::bad_alloc
  ~work_queue() override;
  work_queue(const work_queue&) = delete;
  work_queue& operator=(const work_queue&) = delete;

  // On any throw nothing was stored: the item is still the caller's.
  void push(work_item* item) override;
  work_item* pop();  // blocks; throws threadutil::semaphore_interrupted once interrupted and empty
  // As pop, but takes up to `max` items at once, oldest first, when more
  // are queued: fewer hand-offs when items are small. Never more than half
  // of what is queued beyond the first, so other poppers still get work.
  std::size_t pop_some(work_item** out, std::size_t max);
  std::uint64_t size() const override;
  void interrupt() override;

  // work_source: every worker pops from the one queue, and a popped item
  // needs nothing more.
  std::size_t take(std::size_t, work_item** out, std::size_t max) override { return pop_some(out, max); }
  void handled(std::size_t) override {}

 private:
  void take_back(work_item* item) noexcept;

  std::deque<work_item*> entries;
  threadutil::semaphore lock{1};
  // Items usually follow each other within microseconds while work flows.
  threadutil::semaphore items{0, threadutil::semaphore::waiting::spin_first};
  std::atomic<std::uint64_t> count_{0};  // entries.size(), readable without lock
};
