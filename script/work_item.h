#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One unit of work: an ordered map from key to value, keys unique and in
// ascending byte order, no zero bytes in either. Lives on the heap and moves
// by pointer with its ownership: add_work makes it, the queue carries it,
// call_on_work frees it. Touched by one thread at a time.
struct work_item {
  // Sorted by key; a flat vector is lighter than a node-based map for the
  // handful of fields an item usually has.
  std::vector<std::pair<std::string, std::string>> entries;

  // Sets key to value, replacing an existing entry with that key.
  void set(std::string key, std::string value);
  // The value stored under key, or nullptr.
  const std::string* find(std::string_view key) const;
  // Restores the ordering after entries were appended in any order: sorts by
  // key and, of entries with equal keys, keeps the one appended last.
  void normalize();
};

// Items come from and go back to a small shared pool, through a few kept by
// each thread: the thread that makes items and the worker that frees them
// would otherwise meet in the allocator, or at the pool's lock, on every item. make_work_item gives an item with no entries (or throws
// std::bad_alloc); free_work_item ends an item's life (nullptr is fine).
// An item from make_work_item may also be freed with delete.
work_item* make_work_item();
void free_work_item(work_item* item) noexcept;

// Where add_work hands each new item, with its ownership. If it throws, the
// item has been either queued or freed: the caller must not free it again.
// Set by the engine before any script state is built; empty otherwise.
extern std::function<void(work_item*)>& work_sink;
