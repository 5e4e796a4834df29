#pragma once
// Work items as tests see them: a collecting work_sink and the entries of an item.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "script/work_item.h"

namespace testing_support {

using entries = std::vector<std::pair<std::string, std::string>>;

// Installs a work_sink that keeps every item, and clears work_sink again.
class item_collector {
 public:
  item_collector() {
    // Owns the item before anything can throw: a sink frees what it cannot queue.
    work_sink = [this](work_item* item) {
      std::unique_ptr<work_item> owned(item);
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(owned));
    };
  }
  ~item_collector() { work_sink = nullptr; }
  item_collector(const item_collector&) = delete;
  item_collector& operator=(const item_collector&) = delete;

  std::vector<std::unique_ptr<work_item>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(items_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<work_item>> items_;
};

}  // namespace testing_support
