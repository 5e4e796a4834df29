// The binary under bursts of controls: several stop signals at once, from one
// thread and from several, while running and while the start is pending; and
// a flood of interrogations while items flow. Every case must end in one clean
// stop with the queue drained, every item handled exactly once, and the status
// reports in the order a service manager expects, without repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/lua_prelude.h"
#include "tests/support/status_reports.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const char* binary = QUILLMOOR_BINARY;

const std::string start_pending_5000 = "STATUS=start pending\nEXTEND_TIMEOUT_USEC=5000000\n";
const std::string start_pending_1000 = "STATUS=start pending\nEXTEND_TIMEOUT_USEC=1000000\n";
const std::string running_report = "STATUS=running\nREADY=1\n";
const std::string stop_pending = "STATUS=stop pending\nSTOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n";
const std::string stopped_report = "STATUS=stopped\n";

class reliability_e2e : public ::testing::Test {
 protected:
  // Writes the script after a prelude (DIR, append, exists, wait_file and
  // state_id, the state's place in the build order, 0 = main) and a
  // configuration naming it; returns the configuration path.
  std::string setup(const std::string& script_body, unsigned workers) {
    write_file(dir.file("job.lua"), lua_prelude(dir) + R"(
-- Buffered; flushed when the state is closed at the stop.
handled = assert(io.open(DIR .. "/handled-" .. state_id, "w"))
)" + script_body);
    write_file(dir.file("config.xml"), "<setting><service wake_interval='1000' worker_num='" + std::to_string(workers) +
                                           "'/><script path='" + dir.file("job.lua") + "'/></setting>");
    workers_ = workers;
    return dir.file("config.xml");
  }

  std::unique_ptr<child_process> run_with_notify(const std::string& config) {
    return std::make_unique<child_process>(std::vector<std::string>{binary, config}, dir.file("stderr"),
                                           std::vector<std::string>{"NOTIFY_SOCKET=" + dir.file("notify")});
  }

  std::vector<std::string> lines(const std::string& name) const { return read_lines(dir.file(name)); }

  // Every id the workers handled, with repeats.
  std::multiset<long> handled_ids() const {
    std::multiset<long> ids;
    for (unsigned state = 1; state <= workers_; ++state)
      for (const auto& line : lines("handled-" + std::to_string(state))) ids.insert(std::stol(line));
    return ids;
  }

  static std::multiset<long> ids_from_1_to(long n) {
    std::multiset<long> ids;
    for (long i = 1; i <= n; ++i) ids.insert(i);
    return ids;
  }

  temp_dir dir;
  notify_socket sock{dir.file("notify")};
  unsigned workers_ = 0;
};

// Sends `per_thread` signals from each of `threads` threads at once.
void signal_from_threads(const child_process& p, int sig, int threads, int per_thread) {
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) p.signal(sig);
    });
  go.store(true);
  for (auto& s : senders) s.join();
}

struct stop_burst_case {
  const char* name;
  bool during_start;  // sent while the main chunk still loads, else once running
  int threads;
  int per_thread;
};

void PrintTo(const stop_burst_case& c, std::ostream* os) { *os << c.name; }

class stop_burst : public reliability_e2e, public ::testing::WithParamInterface<stop_burst_case> {};

// The queued items take a while to drain, so the later signals of a burst
// arrive while the first stop is still under way.
TEST_P(stop_burst, makes_one_clean_stop_that_drains_the_queue) {
  const auto& c = GetParam();
  const std::string config = setup(std::string(c.during_start ? R"(
if state_id == 0 then append("loading", "x"); wait_file("go") end
)" : "") + R"(
if state_id == 0 then for i = 1, 100 do add_work({n = i}) end end
function on_wake() end
function on_work(t)
  local until_ = os.clock() + 0.003
  while os.clock() < until_ do end
  handled:write(t.n, "\n")
end
)",
                                   2);
  auto p = run_with_notify(config);
  if (c.during_start) {
    ASSERT_TRUE(wait_until([&] { return !lines("loading").empty(); }));
  } else {
    ASSERT_TRUE(wait_until([&] { return state_reports(sock.messages()).size() >= 3; }));
  }
  signal_from_threads(*p, SIGTERM, c.threads, c.per_thread);
  if (c.during_start) write_file(dir.file("go"), "");

  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_EQ(read_file(dir.file("stderr")), "");
  EXPECT_EQ(handled_ids(), ids_from_1_to(100));
  // The process has ended: every report it made is in the socket by now.
  EXPECT_EQ(state_reports(sock.messages()), (std::vector<std::string>{start_pending_5000, start_pending_1000,
                                                                      running_report, stop_pending, stopped_report}));
}

INSTANTIATE_TEST_SUITE_P(bursts, stop_burst,
                         ::testing::Values(stop_burst_case{"five_in_a_row_running", false, 1, 5},
                                           stop_burst_case{"four_senders_running", false, 4, 5},
                                           stop_burst_case{"four_senders_during_start", true, 4, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Interrogations held during a long start are answered once running, but a
// flood of them is one question: it must not be answered once per signal.
TEST_F(reliability_e2e, sighups_held_during_the_start_are_answered_once) {
  const std::string config = setup(R"(
if state_id == 0 then append("loading", "x"); wait_file("go") end
function on_wake() end
function on_work(t) end
)",
                                   1);
  auto p = run_with_notify(config);
  ASSERT_TRUE(wait_until([&] { return !lines("loading").empty(); }));
  // Spaced out, so that the signals are not merged while pending and the
  // service reads them one by one.
  for (int i = 0; i < 200; ++i) {
    p->signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  write_file(dir.file("go"), "");
  ASSERT_TRUE(wait_until([&] { return state_reports(sock.messages()).size() >= 4; }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_EQ(state_reports(sock.messages()),
            (std::vector<std::string>{start_pending_5000, start_pending_1000, running_report, running_report,
                                      stop_pending, stopped_report}));
}

// Items run in chains: on_wake starts `chains` of them once, and each on_work
// adds the next item of its chain, so items flow the whole time while the
// queue stays short. The flood lasts until the last item is handled.
TEST_F(reliability_e2e, sighup_flood_while_items_flow_loses_nothing_and_reports_running) {
  constexpr long chains = 8;
  constexpr long total = 100000;
  constexpr int senders = 2;
  constexpr int at_least_per_sender = 2500;
  const std::string config = setup("CHAINS, TOTAL = " + std::to_string(chains) + ", " + std::to_string(total) + R"(
function on_wake()
  if started then return end
  started = true
  for i = 1, CHAINS do add_work({n = i}) end
end
function on_work(t)
  local n = tonumber(t.n)
  if n == 1 then append("flowing", "x") end
  handled:write(n, "\n")
  if n + CHAINS <= TOTAL then add_work({n = n + CHAINS}) else append("ends", n) end
end
)",
                                   4);
  auto p = run_with_notify(config);
  ASSERT_TRUE(wait_until([&] { return !lines("flowing").empty(); }));

  std::atomic<bool> items_done{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < senders; ++t)
    flood.emplace_back([&] {
      for (int i = 0; i < at_least_per_sender || !items_done.load(); ++i) {
        p->signal(SIGHUP);
        sent.fetch_add(1);
      }
    });
  // Reading the reports as they come keeps a blocking notify from stalling the service.
  const bool done = wait_until(
      [&] {
        sock.messages();
        return lines("ends").size() >= static_cast<std::size_t>(chains);
      },
      120s);
  items_done.store(true);
  for (auto& f : flood) f.join();
  ASSERT_TRUE(done) << "items stopped flowing";
  EXPECT_GE(sent.load(), senders * at_least_per_sender);

  // The held interrogations are answered; the service runs on.
  EXPECT_TRUE(p->running());
  p->signal(SIGTERM);
  // The socket holds only a few reports; keep reading until the end.
  EXPECT_TRUE(wait_until([&] {
    sock.messages();
    return !p->running();
  }));
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_EQ(read_file(dir.file("stderr")), "");
  EXPECT_EQ(handled_ids(), ids_from_1_to(total));

  const auto messages = state_reports(sock.messages());
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[0], start_pending_5000);
  EXPECT_EQ(messages[1], start_pending_1000);
  EXPECT_EQ(messages[messages.size() - 2], stop_pending);
  EXPECT_EQ(messages.back(), stopped_report);
  // Everything between is the running state, reported once at the start and
  // again for the interrogations (refreshes of its counts left out).
  const std::vector<std::string> middle(messages.begin() + 2, messages.end() - 2);
  EXPECT_GE(middle.size(), 2u);
  EXPECT_EQ(std::count(middle.begin(), middle.end(), running_report), static_cast<long>(middle.size()))
      << ::testing::PrintToString(std::set<std::string>(middle.begin(), middle.end()));
  std::printf("%ld SIGHUP sent, %zu running reports\n", sent.load(), middle.size());
}

}  // namespace
