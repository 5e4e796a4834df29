#include "script/work_item.h"

#include <algorithm>
#include <array>
#include <mutex>

// Never destroyed: a thread may still hand over an item while exit() runs the
// static destructors.
std::function<void(work_item*)>& work_sink = *new std::function<void(work_item*)>;

namespace {
// std::string compares through char_traits<char>, which orders bytes as
// unsigned values: the byte order the item promises.
bool key_less(const std::pair<std::string, std::string>& entry, std::string_view key) {
  return std::string_view(entry.first) < key;
}
}  // namespace

namespace {
// Freed items kept for reuse, with their entry storage. Bounded in number and
// in what each keeps, so the pool never holds more than a few hundred KB.
// Threads trade with it in runs of items (see thread_cache), so its lock is
// taken once per run, not once per item.
class item_pool {
 public:
  // Moves up to n items into out; how many.
  std::size_t take(work_item** out, std::size_t n) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::size_t k = std::min(n, count_);
    count_ -= k;
    std::copy_n(free_.begin() + count_, k, out);
    return k;
  }

  // Keeps up to n of the items; how many. The caller deletes the rest.
  std::size_t give(work_item* const* items, std::size_t n) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::size_t k = std::min(n, free_.size() - count_);
    std::copy_n(items, k, free_.begin() + count_);
    count_ += k;
    return k;
  }

 private:
  std::mutex mutex_;
  std::array<work_item*, 1024> free_{};
  std::size_t count_ = 0;
};

// Never destroyed, like work_sink: workers may still recycle items during exit().
item_pool& pool = *new item_pool;
constexpr std::size_t max_kept_entries = 16;

// Each thread keeps a few freed items of its own. The thread that makes items
// and the worker that frees them then meet in the pool once per run of
// `run` items instead of once per item, where they queued on its lock.
constexpr std::size_t run = 16;
struct thread_cache {
  work_item* items[2 * run];
  std::size_t count = 0;
  ~thread_cache();
};
// Set when this thread's cache is gone (the thread is ending): a later free
// on it, from another thread-local's destructor, goes to the pool directly.
thread_local bool cache_gone = false;
thread_local thread_cache cache;

void give_or_delete(work_item* const* items, std::size_t n) noexcept {
  std::size_t kept = 0;
  try {
    kept = pool.give(items, n);
  } catch (...) {  // the lock failed: let go of them instead
  }
  for (std::size_t i = kept; i < n; ++i) delete items[i];
}

thread_cache::~thread_cache() {
  cache_gone = true;
  give_or_delete(items, count);
  count = 0;
}
}  // namespace

work_item* make_work_item() {
  if (!cache_gone) {
    thread_cache& own = cache;
    if (own.count == 0) own.count = pool.take(own.items, run);
    if (own.count > 0) return own.items[--own.count];
  } else {
    work_item* item = nullptr;
    if (pool.take(&item, 1) == 1) return item;
  }
  return new work_item;
}

void free_work_item(work_item* item) noexcept {
  if (!item) return;
  if (item->entries.capacity() > max_kept_entries) {
    delete item;
    return;
  }
  item->entries.clear();
  if (cache_gone) {
    give_or_delete(&item, 1);
    return;
  }
  thread_cache& own = cache;
  if (own.count == 2 * run) {
    // Full: the older half goes to the pool, the newer (warmer) half stays.
    give_or_delete(own.items, run);
    std::copy(own.items + run, own.items + 2 * run, own.items);
    own.count = run;
  }
  own.items[own.count++] = item;
}

void work_item::set(std::string key, std::string value) {
  auto at = std::lower_bound(entries.begin(), entries.end(), std::string_view(key), key_less);
  if (at != entries.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    entries.emplace(at, std::move(key), std::move(value));
  }
}

const std::string* work_item::find(std::string_view key) const {
  auto at = std::lower_bound(entries.begin(), entries.end(), key, key_less);
  return at != entries.end() && at->first == key ? &at->second : nullptr;
}

void work_item::normalize() {
  const auto key_order = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (entries.size() <= 16) {
    // Insertion sort: stable like stable_sort, without its temporary buffer,
    // an allocation per item that the usual handful of fields does not need.
    for (auto i = entries.begin() + (entries.empty() ? 0 : 1); i != entries.end(); ++i) {
      if (!key_order(*i, *(i - 1))) continue;
      auto moving = std::move(*i);
      auto j = i;
      do {
        *j = std::move(*(j - 1));
        --j;
      } while (j != entries.begin() && key_order(moving, *(j - 1)));
      *j = std::move(moving);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), key_order);
  }
  // Keep the last of each run of equal keys: move it to the front of the run.
  auto out = entries.begin();
  for (auto run = entries.begin(); run != entries.end();) {
    auto next = run + 1;
    while (next != entries.end() && next->first == run->first) ++next;
    if (out != next - 1) *out = std::move(*(next - 1));
    ++out;
    run = next;
  }
  entries.erase(out, entries.end());
}
