// queue_length() counts the items queued and not yet taken by a worker, in
// every state, also while the top level runs.
#include <gtest/gtest.h>

#include "tests/support/service_run.h"

using namespace testing_support;

namespace {

using queue_length_e2e = service_run_test;

TEST_F(queue_length_e2e, counts_exactly_while_the_one_worker_is_held) {
  // One worker holds the first item until on_wake has queued five more.
  auto p = run({setup(R"(
add_work{n = "top" .. state_id}
append("top", state_id .. " " .. queue_length())
function on_wake()
  if done then return end
  done = true
  wait_file("taken")
  local before = queue_length()
  for i = 1, 5 do add_work{n = tostring(i)} end
  append("wake", before .. " " .. queue_length())
  append("go", "x")
end
function on_work(item)
  if item.n == "top0" then
    append("taken", "x")
    wait_file("go")
  end
  append("work", item.n .. " " .. queue_length())
end
)",
                      1)});
  ASSERT_TRUE(wait_until([&] { return has_lines("work", 7); }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  // Top level: the main state's item, then the worker state's, kept until the queue exists.
  EXPECT_EQ(lines("top"), (std::vector<std::string>{"0 1", "1 2"}));
  // top0 taken, top1 still queued; then five more.
  EXPECT_EQ(lines("wake"), (std::vector<std::string>{"1 6"}));
  EXPECT_EQ(lines("work"), (std::vector<std::string>{"top0 6", "top1 5", "1 4", "2 3", "3 2", "4 1", "5 0"}));
}

}  // namespace
