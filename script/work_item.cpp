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
class item_pool {
 public:
  work_item* take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_ > 0 ? free_[--count_] : nullptr;
  }

  // False when the pool is full: the caller deletes the item.
  bool give(work_item* item) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (count_ == free_.size()) return false;
    free_[count_++] = item;
    return true;
  }

 private:
  std::mutex mutex_;
  std::array<work_item*, 1024> free_{};
  std::size_t count_ = 0;
};

// Never destroyed, like work_sink: workers may still recycle items during exit().
item_pool& pool = *new item_pool;
constexpr std::size_t max_kept_entries = 16;
}  // namespace

work_item* make_work_item() {
  if (work_item* item = pool.take()) return item;
  return new work_item;
}

void free_work_item(work_item* item) noexcept {
  if (!item) return;
  if (item->entries.capacity() > max_kept_entries) {
    delete item;
    return;
  }
  item->entries.clear();
  if (!pool.give(item)) delete item;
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
