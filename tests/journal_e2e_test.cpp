// Priorities for the journal: when JOURNAL_STREAM names the device and inode
// of standard error, the loops' error lines and the failed-start line begin
// with <3> (on every line of a message of several lines); other lines never
// do, and nothing does when standard error is anything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/process.h"
#include "tests/support/service_run.h"

using namespace testing_support;

namespace {

// Standard error of the service as a pipe that the test reads.
class stderr_pipe {
 public:
  // Reads from the pipe never block, so text() returns at once with whatever has arrived. The
  // device and inode are taken from the end handed to the child as standard error, which is what
  // JOURNAL_STREAM has to name for the marks to appear.
  stderr_pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    struct stat st{};
    fstat(write_fd_, &st);
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  ~stderr_pipe() {
    close(read_fd_);
    close_writer();
  }
  int writer() const { return write_fd_; }
  // Closing the test's copy after the child has inherited it leaves the child as the only writer.
  void close_writer() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }
  // Builds the "device:inode" value for JOURNAL_STREAM; an offset of 1 gives another inode on the
  // same device, which does not match standard error.
  std::string stream(unsigned long long inode_offset = 0) const {
    return std::to_string(device_) + ":" + std::to_string(inode_ + inode_offset);
  }
  const std::string& text() {
    char buffer[4096];
    // Reads until the pipe is empty (read fails with EAGAIN) or every writer has closed (read
    // returns 0), appending to the text kept from earlier calls.
    for (ssize_t n; (n = read(read_fd_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
    return text_;
  }

 private:
  int read_fd_ = -1, write_fd_ = -1;
  unsigned long long device_ = 0, inode_ = 0;
  std::string text_;
};

struct journal_case {
  const char* name;
  int journal_stream;  // 0: unset, 1: the pipe's own device:inode, 2: another inode, 3: not a stream at all
  // Whether error lines must begin with <3>.
  bool marked;
};
void PrintTo(const journal_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> environment(const journal_case& c, const stderr_pipe& pipe) {
  switch (c.journal_stream) {
    case 1: return {"JOURNAL_STREAM=" + pipe.stream()};
    case 2: return {"JOURNAL_STREAM=" + pipe.stream(1)};
    case 3: return {"JOURNAL_STREAM=journal"};
    default: return {};
  }
}

class journal_priority : public service_run_test, public ::testing::WithParamInterface<journal_case> {};

TEST_P(journal_priority, marks_error_lines_only_when_standard_error_is_the_journal) {
  const auto& c = GetParam();
  stderr_pipe pipe;
  std::vector<std::string> argv{QUILLMOOR_BINARY, setup(R"(
ndebug("hello")
function on_wake()
  if done then return end
  done = true
  add_work{n = "1"}
end
function on_work(item)
  ndebug("work")
  error("first\nsecond", 0)
end
)",
                                                       1)};
  child_process p(argv, "", environment(c, pipe), pipe.writer());
  pipe.close_writer();
  // "second" is the last line of the error message, so once it arrives the whole message is in the
  // pipe.
  ASSERT_TRUE(wait_until([&] { return pipe.text().find("second") != std::string::npos; })) << pipe.text();
  p.signal(SIGTERM);
  EXPECT_EQ(p.exit_code(), 0);
  const std::string mark = c.marked ? "<3>" : "";
  // Both "hello" lines must carry the same bracketed number, and the error must carry the same
  // number as the "work" line before it. Only the error line and its continuation line may begin
  // with the mark; the hello and work lines never do.
  const std::regex expected("\\[(\\d+)\\] hello\n\\[\\1\\] hello\n\\[(\\d+)\\] work\n" + mark +
                            "\\[\\2\\] error: on_work code:2 message:first\n" + mark + "second\n");
  EXPECT_TRUE(std::regex_match(pipe.text(), expected)) << pipe.text();
}

TEST_P(journal_priority, marks_the_failed_start_line_the_same_way) {
  const auto& c = GetParam();
  stderr_pipe pipe;
  const std::string config = setup("error('no start')\n");
  child_process p({QUILLMOOR_BINARY, config}, "", environment(c, pipe), pipe.writer());
  pipe.close_writer();
  const int code = p.exit_code();
  ASSERT_NE(code, 0);
  // The failed-start line must be the whole of standard error, with the mark only where the error
  // lines get it too.
  EXPECT_EQ(pipe.text(), std::string(c.marked ? "<3>" : "") + "quillmoor: stopped with exit code " +
                             std::to_string(code) + "; for the reason run: " + QUILLMOOR_BINARY + " --check " +
                             config + "\n");
}

// Only the first case names the pipe itself; the other three must leave every line unmarked.
INSTANTIATE_TEST_SUITE_P(cases, journal_priority,
                         ::testing::Values(journal_case{"stream_is_standard_error", 1, true},
                                           journal_case{"unset", 0, false},
                                           journal_case{"another_stream", 2, false},
                                           journal_case{"not_a_stream", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
