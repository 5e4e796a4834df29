#include "queue/work_queue.h"

#include <algorithm>
#include <utility>

struct work_queue::block {
  // 1 KB of slots: a block is allocated and freed once per 127 items.
  static constexpr std::size_t slots = 127;
  work_item* slot[slots];
  block* next = nullptr;
};

work_queue::work_queue(std::size_t poppers) : tail_(nullptr), head_(nullptr), poppers_(poppers) {
  // Only once every member stands, so a throw here leaves nothing behind.
  tail_ = head_ = new block;
}

// Queued pointers are dropped; their items belong to whoever pushed them.
work_queue::~work_queue() {
  for (block* b = head_; b;) delete std::exchange(b, b->next);
  delete spare_.load();
}

void work_queue::push(work_item* item) {
  std::lock_guard<std::mutex> hold(tail_lock_);
  if (tail_at_ == block::slots) {
    block* fresh = spare_.exchange(nullptr);
    if (!fresh) fresh = new block;  // bad_alloc: nothing was stored
    fresh->next = nullptr;
    // Published to the pops by the count's post of the item written below.
    tail_->next = fresh;
    tail_ = fresh;
    tail_at_ = 0;
  }
  tail_->slot[tail_at_++] = item;
  pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Posted under the lock: should it fail, no later push has written behind
  // this slot and no pop can read it, so the slot is simply given back.
  try {
    items.post();
  } catch (...) {
    --tail_at_;
    pushed_.store(pushed_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    throw;
  }
}

void work_queue::recycle(block* emptied) noexcept { delete spare_.exchange(emptied); }

work_item* work_queue::pop() {
  work_item* item;
  pop_some(&item, 1, 1);
  return item;
}

std::size_t work_queue::pop_some(work_item** out, std::size_t max, std::size_t poppers) {
  std::int32_t left = -1;
  items.wait(&left);
  std::size_t n = 1;
  if (max > 1) {
    // What the count left, where the platform tells; the pushes' counter
    // otherwise, a cache line that the pushing thread writes on every item.
    std::uint64_t others = 0;
    if (left >= 0) {
      others = static_cast<std::uint64_t>(left);
    } else if (const std::uint64_t queued = size(); queued > 1) {
      others = queued - 1;
    }
    const std::uint64_t share = others / std::max<std::size_t>(poppers, 1);
    const auto more = static_cast<std::int32_t>(std::min<std::uint64_t>(share, max - 1));
    n += static_cast<std::size_t>(items.take_up_to(more));
  }
  // The units taken stand for slots already written: read them in order.
  std::lock_guard<std::mutex> hold(head_lock_);
  for (std::size_t i = 0; i < n; ++i) {
    if (head_at_ == block::slots) {
      block* emptied = head_;
      head_ = head_->next;
      head_at_ = 0;
      recycle(emptied);
    }
    out[i] = head_->slot[head_at_++];
  }
  popped_.store(popped_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  return n;
}

std::uint64_t work_queue::size() const {
  // A pop counts only items whose push was counted before: read the pops first.
  const std::uint64_t popped = popped_.load(std::memory_order_acquire);
  const std::uint64_t pushed = pushed_.load(std::memory_order_acquire);
  return pushed > popped ? pushed - popped : 0;
}

void work_queue::interrupt() { items.interrupt(); }
