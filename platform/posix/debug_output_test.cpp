// The POSIX debug output stream itself: each line is one write(2) of the
// whole line to standard error; and the thread identifier is the kernel's. Standard error is swapped for one end of a
// sequenced-packet socket pair, which keeps every write as one message, so a
// line written in pieces shows up as several messages.
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/thread_id.h"
#include "tests/support/debug_capture.h"

namespace {

using testing_support::lines;

// Replaces standard error until finish(), which returns one entry per write.
// A reader thread drains the socket so that writers never block for long.
class stderr_writes {
 public:
  stderr_writes() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::vector<char> buffer(1 << 16);
      ssize_t n;
      // 0 is the end: once standard error is restored no writer is left.
      while ((n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC)) > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (size > buffer.size()) writes_.push_back("<write of " + std::to_string(size) + " bytes>");
        else writes_.emplace_back(buffer.data(), size);
      }
      close(fd);
    });
  }
  ~stderr_writes() { finish(); }
  stderr_writes(const stderr_writes&) = delete;
  stderr_writes& operator=(const stderr_writes&) = delete;

  const lines& finish() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);  // closes the socket's last writing end
      close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return writes_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  lines writes_;
};

// Writes body and a line feed as one line; the entry it must give.
std::string output_line(const std::string& body) {
  const std::string line = body + "\n";
  platform::debug_output(line.c_str());
  return line;
}

TEST(debug_output_posix, thread_id_is_the_kernel_thread_id) {
  // The main thread's id equals the process id; any other thread's does not.
  EXPECT_EQ(platform::current_thread_id(), static_cast<std::uint32_t>(getpid()));
  std::uint32_t other = 0, kernel = 0;
  std::thread([&] {
    other = platform::current_thread_id();
    kernel = static_cast<std::uint32_t>(gettid());
  }).join();
  EXPECT_EQ(other, kernel);
  EXPECT_NE(other, static_cast<std::uint32_t>(getpid()));
}

class debug_output_posix_line : public testing::TestWithParam<std::string> {};

TEST_P(debug_output_posix_line, is_one_write_to_standard_error) {
  stderr_writes capture;
  const std::string expected = output_line(GetParam());
  EXPECT_EQ(capture.finish(), lines{expected});
}

INSTANTIATE_TEST_SUITE_P(texts, debug_output_posix_line,
                         testing::Values("hello", "", "two\nlines\n", "100% %s %d %n {} {0}",
                                         std::string(5000, 'x')));

TEST(debug_output_posix, keeps_errno) {
  stderr_writes capture;
  errno = EAGAIN;
  output_line("x");
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(capture.finish().size(), 1u);
}

TEST(debug_output_posix, concurrent_lines_are_whole_writes) {
  stderr_writes capture;
  testing_support::expect_two_writers_whole(300, output_line, [&] { return capture.finish(); });
}

// The seam that the portable tests read lines through takes the place of
// the stream; once cleared, lines reach standard error again.
TEST(debug_output_posix, a_captured_line_does_not_reach_standard_error) {
  stderr_writes capture;
  {
    testing_support::debug_capture lines_seen;
    output_line("captured");
    EXPECT_EQ(lines_seen.finish(), lines{"captured\n"});
  }
  output_line("written");
  EXPECT_EQ(capture.finish(), lines{"written\n"});
}

}  // namespace
