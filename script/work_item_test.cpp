#include "script/work_item.h"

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
