/*
 * Checks that each debug_log call leaves exactly one captured entry. That entry is the caller's
 * thread prefix, the text unchanged and a line feed, for format characters, embedded line feeds, a
 * 5000-byte text and non-ASCII bytes. It also checks that threads writing at once each report
 * their own id.
 */
#include "script/debug_log.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/thread_id.h"
#include "tests/support/debug_capture.h"

namespace {

using testing_support::debug_capture;
using testing_support::lines;

using testing_support::prefix;

class debug_log_line : public testing::TestWithParam<std::string> {};

TEST_P(debug_log_line, is_prefix_text_and_line_feed_in_one_call) {
  debug_capture capture;
  debug_log(GetParam());
  EXPECT_EQ(capture.finish(), lines{prefix(platform::current_thread_id()) + GetParam() + "\n"});
}

INSTANTIATE_TEST_SUITE_P(texts, debug_log_line,
                         testing::Values("hello", "", "two\nlines\n", "100% %s %d %n {} {0}",
                                         std::string(5000, 'x'), "\xc3\xa9\t\r"));

TEST(debug_log, a_text_view_ends_where_the_view_ends) {
  const std::string text = "abcdef";
  debug_capture capture;
  // substr(1, 3) views "bcd" with "ef" right behind it and no zero byte after it, so the written
  // text must stop after 'd'.
  debug_log(std::string_view(text).substr(1, 3));
  EXPECT_EQ(capture.finish(), lines{prefix(platform::current_thread_id()) + "bcd\n"});
}

TEST(debug_log, each_thread_writes_its_own_id) {
  constexpr int threads = 4;
  std::uint32_t ids[threads] = {};
  debug_capture capture;
  {
    std::vector<std::thread> writers;
    for (int i = 0; i < threads; ++i) {
      writers.emplace_back([&ids, i] {
        ids[i] = platform::current_thread_id();
        debug_log("thread " + std::to_string(i));
      });
    }
    for (auto& w : writers) w.join();
  }
  // Four distinct ids, none of them the test thread's, show that each line's id comes from the
  // thread that wrote it.
  const std::set<std::uint32_t> distinct(std::begin(ids), std::end(ids));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads));
  EXPECT_EQ(distinct.count(platform::current_thread_id()), 0u);
  std::multiset<std::string> expected;
  // A multiset, since the four threads may write in any order.
  for (int i = 0; i < threads; ++i) expected.insert(prefix(ids[i]) + "thread " + std::to_string(i) + "\n");
  const auto& got = capture.finish();
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected);
}

TEST(debug_log, concurrent_lines_stay_whole) {
  debug_capture capture;
  testing_support::expect_two_writers_whole(300, testing_support::log_line, [&] { return capture.finish(); });
}

}  // namespace
