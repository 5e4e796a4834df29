#include "queue/work_queue.h"

#include <algorithm>

work_queue::work_queue(std::size_t poppers) : poppers_(poppers) {}

// Members go in reverse order: items, then lock, then entries. Queued
// pointers are dropped; their items belong to whoever pushed them.
work_queue::~work_queue() = default;

void work_queue::push(work_item* item) {
  lock.wait();
  try {
    entries.push_back(item);
  } catch (...) {
    // Out of memory: nothing was stored, so give the lock back and post nothing.
    lock.post();
    throw;
  }
  count_.store(entries.size(), std::memory_order_release);
  lock.post();
  // Posted after the lock is free, so the woken popper does not block on it.
  try {
    items.post();
  } catch (...) {
    // Not counted, so never popped: take it back, so that a push that throws
    // has stored nothing and the caller still owns the item.
    take_back(item);
    throw;
  }
}

void work_queue::take_back(work_item* item) noexcept {
  try {
    lock.wait();
  } catch (...) {
    return;  // the lock itself failed: the uncounted entry is never popped
  }
  // Other pushes may have come since: the newest entry of this pointer is ours.
  for (auto at = entries.end(); at != entries.begin();) {
    if (*--at == item) {
      entries.erase(at);
      break;
    }
  }
  count_.store(entries.size(), std::memory_order_release);
  lock.post();
}

work_item* work_queue::pop() {
  items.wait();
  lock.wait();
  work_item* item = entries.front();
  entries.pop_front();
  count_.store(entries.size(), std::memory_order_release);
  lock.post();
  return item;
}

std::size_t work_queue::pop_some(work_item** out, std::size_t max, std::size_t poppers) {
  items.wait();
  std::size_t n = 1;
  if (max > 1) {
    const std::uint64_t queued = count_.load(std::memory_order_relaxed);
    const std::uint64_t share = queued > 1 ? (queued - 1) / std::max<std::size_t>(poppers, 1) : 0;
    const auto more = static_cast<std::int32_t>(std::min<std::uint64_t>(share, max - 1));
    n += static_cast<std::size_t>(items.take_up_to(more));
  }
  lock.wait();
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = entries.front();
    entries.pop_front();
  }
  count_.store(entries.size(), std::memory_order_release);
  lock.post();
  return n;
}

std::uint64_t work_queue::size() const { return count_.load(std::memory_order_acquire); }

void work_queue::interrupt() { items.interrupt(); }
