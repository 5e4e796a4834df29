#include "script/work_item.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

TEST(work_item, set_keeps_keys_unique_in_unsigned_byte_order) {
  work_item item;
  for (const char* key : {"b", "\xc3\xa9", "ab", "a", "", "B", "a"}) item.set(key, key);
  item.set("b", "replaced");
  EXPECT_EQ(item.entries, (entries{{"", ""},
                                   {"B", "B"},
                                   {"a", "a"},
                                   {"ab", "ab"},
                                   {"b", "replaced"},
                                   {"\xc3\xa9", "\xc3\xa9"}}));
}

TEST(work_item, find) {
  work_item item;
  item.set("k", "v");
  item.set("key", "");
  ASSERT_NE(item.find("k"), nullptr);
  EXPECT_EQ(*item.find("k"), "v");
  ASSERT_NE(item.find("key"), nullptr);
  EXPECT_EQ(*item.find("key"), "");
  EXPECT_EQ(item.find("ke"), nullptr);
  EXPECT_EQ(item.find(""), nullptr);
}

TEST(work_item, normalize_sorts_and_keeps_the_last_of_equal_keys) {
  work_item item;
  item.entries = {{"z", "1"}, {"a", "1"}, {"z", "2"}, {"\xff", "x"}, {"a", "2"}, {"a", "3"}, {"m", "1"}};
  item.normalize();
  EXPECT_EQ(item.entries, (entries{{"a", "3"}, {"m", "1"}, {"z", "2"}, {"\xff", "x"}}));

  work_item empty;
  empty.normalize();
  EXPECT_TRUE(empty.entries.empty());
}

}  // namespace

// Items freed on a thread that then ends go back to the shared pool, emptied,
// and the next thread to make items gets them: a thread's own few are neither
// lost nor leaked when it goes.
TEST(work_item, items_freed_by_an_ending_thread_are_made_again_empty) {
  // Held to the end, so that whatever earlier tests left is out of the pool
  // and the pool has room.
  std::vector<work_item*> held;
  for (int i = 0; i < 1100; ++i) held.push_back(make_work_item());
  std::set<work_item*> freed;
  std::thread worker([&] {
    std::vector<work_item*> made;
    for (int i = 0; i < 20; ++i) {
      made.push_back(make_work_item());
      made.back()->set("key", "value " + std::to_string(i));
    }
    for (work_item* item : made) {
      freed.insert(item);
      free_work_item(item);
    }
  });
  worker.join();
  std::vector<work_item*> made;
  for (int i = 0; i < 20; ++i) made.push_back(make_work_item());
  std::size_t again = 0;
  for (work_item* item : made) {
    EXPECT_TRUE(item->entries.empty());
    again += freed.count(item);
  }
  EXPECT_EQ(again, freed.size());
  for (work_item* item : made) free_work_item(item);
  for (work_item* item : held) free_work_item(item);
}
