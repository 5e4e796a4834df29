#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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
  // `poppers`: how many threads take items (pop_some's share); throws
  // threadutil::semaphore_error, std::bad_alloc.
  explicit work_queue(std::size_t poppers = 1);
  ~work_queue() override;
  work_queue(const work_queue&) = delete;
  work_queue& operator=(const work_queue&) = delete;

  // On any throw nothing was stored: the item is still the caller's.
  void push(work_item* item) override;
  work_item* pop();  // blocks; throws threadutil::semaphore_interrupted once interrupted and empty
  // As pop, but takes up to `max` items at once, oldest first, when many
  // are queued: fewer hand-offs when items are small. Beyond the first it
  // takes at most its share of what is left among `poppers` threads, so a
  // few slow items still go to as many poppers as there are items.
  std::size_t pop_some(work_item** out, std::size_t max, std::size_t poppers);
  std::uint64_t size() const override;
  void interrupt() override;

  // work_source: every worker pops from the one queue, and a popped item
  // needs nothing more.
  std::size_t take(std::size_t, work_item** out, std::size_t max) override { return pop_some(out, max, poppers_); }
  void handled(std::size_t) override {}

 private:
  // Items sit in a chain of fixed blocks: pushes write at the tail, pops
  // read at the head, each side under its own lock, so the thread that adds
  // items and the workers that take them do not queue on one lock. The
  // `items` count says how many written slots a pop may read.
  struct block;
  void recycle(block* emptied) noexcept;

  alignas(64) std::mutex tail_lock_;
  block* tail_;
  std::size_t tail_at_ = 0;
  // Counted apart from the lock: size() reads it (and pop_some, where the
  // count cannot tell what is left), and would pull the pushing thread's
  // lock away from it each time.
  alignas(64) std::atomic<std::uint64_t> pushed_{0};

  alignas(64) std::mutex head_lock_;
  block* head_;
  std::size_t head_at_ = 0;
  std::atomic<std::uint64_t> popped_{0};
  // One emptied block kept for the next push that needs one.
  std::atomic<block*> spare_{nullptr};

  // Items usually follow each other within microseconds while work flows.
  alignas(64) threadutil::semaphore items{0, threadutil::semaphore::waiting::spin_first};
  const std::size_t poppers_;
};
