#include "script/debug_log.h"

#include <cerrno>
#include <latch>
#include <sstream>

#include "platform/thread_id.h"
#include "script/test_support.h"

namespace {

using script_test::stderr_capture;

TEST(debug_log, thread_id_is_the_kernel_thread_id) {
  // On Linux the main thread's id equals the process id; any other thread's does not.
  EXPECT_EQ(platform::current_thread_id(), static_cast<std::uint32_t>(getpid()));
  std::uint32_t other = 0;
  std::thread([&] { other = platform::current_thread_id(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, static_cast<std::uint32_t>(getpid()));
}

class debug_log_line : public testing::TestWithParam<std::string> {};

TEST_P(debug_log_line, is_prefix_text_and_line_feed) {
  stderr_capture capture;
  debug_log(GetParam());
  EXPECT_EQ(capture.finish(), "[" + std::to_string(getpid()) + "] " + GetParam() + "\n");
}

INSTANTIATE_TEST_SUITE_P(texts, debug_log_line,
                         testing::Values("hello", "", "two\nlines\n", "100% %s %d %n {} {0}",
                                         std::string(5000, 'x'), "\xc3\xa9\t\r"));

TEST(debug_log, keeps_errno) {
  stderr_capture capture;
  errno = EAGAIN;
  debug_log("x");
  EXPECT_EQ(errno, EAGAIN);
}

TEST(debug_log, concurrent_lines_stay_whole) {
  constexpr int lines_per_thread = 300;
  const std::string body_a(2000, 'a'), body_b(2000, 'b');
  std::uint32_t id_a = 0, id_b = 0;
  stderr_capture capture;
  {
    std::latch start(2);
    auto writer = [&](const std::string& body, std::uint32_t& id) {
      id = platform::current_thread_id();
      start.arrive_and_wait();
      for (int i = 0; i < lines_per_thread; ++i) debug_log(body);
    };
    std::thread a(writer, std::cref(body_a), std::ref(id_a));
    std::thread b(writer, std::cref(body_b), std::ref(id_b));
    a.join();
    b.join();
  }
  const std::string expected_a = "[" + std::to_string(id_a) + "] " + body_a;
  const std::string expected_b = "[" + std::to_string(id_b) + "] " + body_b;
  std::istringstream in(capture.finish());
  int count_a = 0, count_b = 0, other = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == expected_a) ++count_a;
    else if (line == expected_b) ++count_b;
    else ++other;
  }
  EXPECT_EQ(count_a, lines_per_thread);
  EXPECT_EQ(count_b, lines_per_thread);
  EXPECT_EQ(other, 0);
}

}  // namespace
