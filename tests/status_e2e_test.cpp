// The status line under a service manager that listens: counts while
// running, renewals of the timeout while a start loads states and while a
// stop drains, and silence while nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/support/process.h"
#include "tests/support/service_run.h"
#include "tests/support/status_reports.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class status_e2e : public service_run_test {
 protected:
  std::unique_ptr<child_process> run_notified(const std::string& config) {
    return run({config}, {"NOTIFY_SOCKET=" + dir.file("notify")});
  }
  std::size_t count(const std::string& message) {
    const auto& m = sock.messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }
  bool received(const std::string& message) { return count(message) > 0; }
  // A report or a refresh whose status line is `status`: on a slow machine
  // the counts may already be final in the report that says READY=1.
  bool shown(const std::string& status) {
    const auto& m = sock.messages();
    return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.rfind(status + "\n", 0) == 0; });
  }
  // The messages after the stop-pending report.
  std::vector<std::string> after_stop_pending() {
    const auto& m = sock.messages();
    auto at = std::find_if(m.begin(), m.end(), [](const std::string& s) { return s.find("STOPPING=1\n") != s.npos; });
    return at == m.end() ? std::vector<std::string>{} : std::vector<std::string>(at, m.end());
  }

  notify_socket sock{dir.file("notify")};
};

TEST_F(status_e2e, counts_queued_handled_and_errors_and_an_interrogation_repeats_them) {
  // Ten items, two of which fail, and one failing wake: 3 error lines.
  auto p = run_notified(setup(R"(
wakes = 0
function on_wake()
  wakes = wakes + 1
  if wakes == 1 then for i = 1, 10 do add_work{n = i} end end
  if wakes == 2 then error("wake failed") end
end
function on_work(item)
  if tonumber(item.n) % 5 == 0 then error("item failed") end
end
)",
                              2));
  const std::string final_counts = "STATUS=running: 0 queued, 10 handled, 3 errors";
  ASSERT_TRUE(wait_until([&] { return shown(final_counts); })) << ::testing::PrintToString(sock.messages());
  const std::string repeated = final_counts + "\nREADY=1\n";
  const std::size_t before = count(repeated);
  p->signal(SIGHUP);
  EXPECT_TRUE(wait_until([&] { return count(repeated) > before; }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  // Every refresh shows counts that only grow, and none repeats the one before.
  const std::regex running(R"(STATUS=running: (\d+) queued, (\d+) handled, (\d+) errors\n)");
  long handled = -1, errors = -1;
  std::string previous;
  for (const auto& m : sock.messages()) {
    std::smatch match;
    if (!std::regex_match(m, match, running)) continue;
    EXPECT_NE(m, previous) << "a refresh without a change";
    EXPECT_GE(std::stol(match[2]), handled);
    EXPECT_GE(std::stol(match[3]), errors);
    handled = std::stol(match[2]);
    errors = std::stol(match[3]);
    previous = m;
  }
}

TEST_F(status_e2e, sends_nothing_while_idle) {
  auto p = run_notified(setup(R"(
function on_wake()
  if not done then done = true; add_work{n = "1"} end
  append("wake", "x")
end
function on_work(item) end
)",
                              1, 1000));
  ASSERT_TRUE(wait_until([&] { return shown("STATUS=running: 0 queued, 1 handled, 0 errors"); }))
      << ::testing::PrintToString(sock.messages());
  // Wakes go on, but no count changes: no datagram may follow, however many wakes pass.
  const std::size_t before = sock.messages().size();
  const std::size_t wakes = lines("wake").size();
  ASSERT_TRUE(wait_until([&] { return lines("wake").size() >= wakes + 3; }));
  EXPECT_EQ(sock.messages().size(), before) << ::testing::PrintToString(sock.messages());
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
}

struct drain_case {
  const char* name;
  int items;
  const char* seconds_each;
  bool renewed;  // whether the drain moves on while items are left
};
void PrintTo(const drain_case& c, std::ostream* os) { *os << c.name; }

class drain : public status_e2e, public ::testing::WithParamInterface<drain_case> {};

TEST_P(drain, renews_the_stop_timeout_only_while_it_makes_progress) {
  const auto& c = GetParam();
  auto p = run_notified(setup("ITEMS, SECONDS = " + std::to_string(c.items) + ", " + c.seconds_each + R"(
function on_wake()
  if done then return end
  done = true
  for i = 1, ITEMS do add_work{n = i} end
  append("queued", "x")
end
function on_work(item)
  append("started", item.n)
  os.execute("sleep " .. SECONDS)
  append("handled", item.n)
end
)",
                              1));
  // Every item queued, the first one being handled.
  ASSERT_TRUE(wait_until([&] { return has_lines("queued", 1) && has_lines("started", 1); }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_EQ(lines("handled").size(), static_cast<std::size_t>(c.items));
  wait_until([&] { return received("STATUS=stopped\n"); }, 5s);

  const auto stop = after_stop_pending();
  ASSERT_GE(stop.size(), 2u);
  EXPECT_EQ(stop.front(), "STATUS=stop pending: " + std::to_string(c.items) +
                              " left to drain\nSTOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n");
  EXPECT_EQ(stop.back(), "STATUS=stopped\n");
  // Between them only drain refreshes, each renewing the timeout, each with fewer left.
  const std::regex refresh(R"(STATUS=stop pending: (\d+) left to drain\nEXTEND_TIMEOUT_USEC=5000000\n)");
  long left = c.items;
  int renewed_with_items_left = 0;
  for (std::size_t i = 1; i + 1 < stop.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(stop[i], match, refresh)) << stop[i];
    EXPECT_LT(std::stol(match[1]), left);
    left = std::stol(match[1]);
    if (left > 0) ++renewed_with_items_left;
  }
  if (c.renewed) {
    EXPECT_GE(renewed_with_items_left, 1) << ::testing::PrintToString(stop);
  } else {
    EXPECT_EQ(renewed_with_items_left, 0) << ::testing::PrintToString(stop);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, drain,
                         ::testing::Values(drain_case{"moving", 3, "1.5", true},
                                           drain_case{"one_long_item", 1, "2.5", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(status_e2e, every_loaded_state_renews_the_start_timeout) {
  auto p = run_notified(setup("function on_wake() end\n", 4));
  ASSERT_TRUE(wait_until([&] { return state_reports(sock.messages()).size() >= 3; }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  std::vector<std::string> progress;
  for (const auto& m : sock.messages())
    if (m.rfind("STATUS=start pending:", 0) == 0) progress.push_back(m);
  std::vector<std::string> expected;
  for (int k = 1; k <= 5; ++k)
    expected.push_back("STATUS=start pending: " + std::to_string(k) + " of 5 states loaded\nEXTEND_TIMEOUT_USEC=5000000\n");
  EXPECT_EQ(progress, expected);
}

}  // namespace
