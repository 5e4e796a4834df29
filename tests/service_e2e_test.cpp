// Runs the real quillmoor binary with its own configuration and script, drives
// it with signals and reads its standard error, exit status and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "tests/support/item_cases.h"
#include "tests/support/process.h"
#include "tests/support/service_run.h"
#include "tests/support/lua_prelude.h"
#include "tests/support/status_reports.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Path of the service binary under test, set at build time; the failed_start advice strings embed
// it exactly as passed to the child.
const char* binary = QUILLMOOR_BINARY;

using service_e2e = service_run_test;

// The queued flag makes only the first wake queue the hundred items, and "queued" is appended only
// after every add_work call has returned. Each on_work busy-waits about 2 ms of CPU time
// (os.clock), so draining takes measurable time and a stop signal is likely to meet a non-empty
// queue.
const char* queue_hundred = R"(
function on_wake()
  if queued then return end
  queued = true
  for i = 1, 100 do add_work({n = i}) end
  append("queued", "yes")
end
function on_work(t)
  local t0 = os.clock() + 0.002
  while os.clock() < t0 do end
  append("work", t.n)
end
)";

class stop_signal : public service_e2e, public ::testing::WithParamInterface<int> {};

// Waiting for the "queued" line guarantees that all hundred items are in the queue before the stop
// signal is sent.
TEST_P(stop_signal, stops_cleanly_after_draining_the_queue) {
  auto p = run({setup(queue_hundred)});
  ASSERT_TRUE(wait_until([&] { return has_lines("queued", 1); }));
  p->signal(GetParam());
  EXPECT_EQ(p->exit_code(), 0);
  auto work = lines("work");
  // A count of 100 lines together with 100 distinct values means that each item was handled
  // exactly once: none was lost and none was repeated.
  std::set<std::string> unique(work.begin(), work.end());
  EXPECT_EQ(work.size(), 100u);
  EXPECT_EQ(unique.size(), 100u);
  EXPECT_EQ(read_file(dir.file("stderr")), "");
}

// SIGTERM and SIGINT must each stop the service only after the queue has drained.
INSTANTIATE_TEST_SUITE_P(signals, stop_signal, ::testing::Values(SIGTERM, SIGINT));

TEST_F(service_e2e, sighup_reports_again_and_the_service_goes_on) {
  auto p = run({setup("function on_wake() append('wake', 'x') end\n", 1, 1000)});
  // Three wakes in total proves the wake loop keeps going after the five SIGHUPs were answered.
  ASSERT_TRUE(wait_until([&] { return has_lines("wake", 1); }));
  for (int i = 0; i < 5; ++i) p->signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return has_lines("wake", 3); }));
  EXPECT_TRUE(p->running());
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
}

TEST_F(service_e2e, debug_lines_and_error_lines_match_to_the_byte) {
  // The top level runs once per state, and error is called with level 0 so that its message
  // carries no position prefix. The percent sign and braces check that the text is passed through
  // literally.
  auto p = run({setup(R"(
ndebug("top " .. 42)
function on_wake()
  if done then return end
  done = true
  add_work({n = "1"})
  add_work({n = "2"})
end
function on_work(t, tid)
  ndebug("work " .. t.n .. " 100% {ok}")
  error("bad item " .. t.n, 0)
end
)",
                             1)});
  // "bad item 2" is the last line expected, so waiting for it means every line is present before
  // the stop.
  ASSERT_TRUE(wait_until([&] {
    auto s = read_file(dir.file("stderr"));
    return s.find("bad item 2") != std::string::npos;
  }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  // Each stderr line must be exactly "[digits] text"; only the text after the bracketed prefix is
  // compared.
  const std::regex line(R"(\[(\d+)\] (.*))");
  std::vector<std::string> texts;
  for (const auto& l : lines("stderr")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    texts.push_back(m[2]);
  }
  // The top level runs in the main state and the one worker state; the wake
  // loop has no on_wake problem here.
  EXPECT_EQ(texts, (std::vector<std::string>{"top 42", "top 42", "work 1 100% {ok}", "error: on_work code:2 message:bad item 1",
                                             "work 2 100% {ok}", "error: on_work code:2 message:bad item 2"}));
}

TEST_F(service_e2e, missing_on_wake_gives_one_error_line_per_wake) {
  // The empty script defines no on_wake, so every wake fails; every stderr line, not just the
  // first two waited for, must be that same error.
  auto p = run({setup("", 1, 1000)});
  ASSERT_TRUE(wait_until([&] { return read_lines(dir.file("stderr")).size() >= 2; }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  for (const auto& l : lines("stderr"))
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\[\d+\] error: on_wake code:2 message:attempt to call a nil value)")))
        << l;
}

struct failed_start_case {
  const char* name;
  const char* config;  // nullptr: no argument; "missing": a path that does not exist
  const char* script;
};
void PrintTo(const failed_start_case& c, std::ostream* os) { *os << c.name; }

class failed_start : public service_e2e, public ::testing::WithParamInterface<failed_start_case> {};

TEST_P(failed_start, exits_non_zero_and_says_so_without_running_the_script) {
  const auto& c = GetParam();
  // The script's top level creates "ran", so the file's existence shows whether the script ran at
  // all.
  write_file(dir.file("job.lua"), std::string("local f = io.open(") + lua_quote(dir.file("ran")) +
                                      ", 'w') f:close()\nfunction on_wake() end\n" + c.script);
  std::vector<std::string> args;
  if (c.config) {
    std::string cfg = c.config;
    // "SCRIPT" is a placeholder, and 6 is its length. For "missing", no file is written and the
    // argument names a path that is never created.
    const auto at = cfg.find("SCRIPT");
    if (at != std::string::npos) cfg.replace(at, 6, dir.file("job.lua"));
    if (cfg != "missing") write_file(dir.file("config.xml"), cfg);
    args.push_back(dir.file(cfg == "missing" ? "missing.xml" : "config.xml"));
  }
  auto p = run(args);
  const int code = p->exit_code();
  EXPECT_NE(code, 0);
  EXPECT_LT(code, 128) << "ended by a signal";
  // The line names the code and what to run to learn why.
  const std::string advice = c.config ? std::string("for the reason run: ") + binary + " --check " + args[0]
                                      : std::string("no configuration file was given; run ") + binary + " --help";
  EXPECT_EQ(read_file(dir.file("stderr")),
            "quillmoor: stopped with exit code " + std::to_string(code) + "; " + advice + "\n");
  // script_error's top level creates "ran" before error('no') fails, so only that case may leave
  // the file behind.
  if (std::string(c.name) != "script_error") {
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, failed_start,
    ::testing::Values(failed_start_case{"no_argument", nullptr, ""}, failed_start_case{"missing_config", "missing", ""},
                      failed_start_case{"wrong_root", "<settings><script path='SCRIPT'/></settings>", ""},
                      failed_start_case{"not_xml", "<setting><script path='SCRIPT'/>", ""},
                      failed_start_case{"syntax_error", "<setting><script path='SCRIPT'/></setting>", "end end"},
                      failed_start_case{"script_error", "<setting><script path='SCRIPT'/></setting>", "error('no')"},
                      failed_start_case{"missing_script", "<setting><script path='/nonexistent/x.lua'/></setting>", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(service_e2e, status_reports_reach_the_notify_socket_in_order) {
  notify_socket sock(dir.file("notify"));
  // Two workers plus the main state make three states, which is why the load reports count to 3.
  auto p = run({setup("function on_wake() append('wake', 'x') end\n", 2)}, {"NOTIFY_SOCKET=" + dir.file("notify")});
  // Six reports means the initial running report has arrived, so the SIGHUP's answer is the
  // seventh and can be told apart from it.
  ASSERT_TRUE(wait_until([&] { return sock.messages().size() >= 6; }));
  p->signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return sock.messages().size() >= 7; }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  // The result is not asserted; this only gives the last reports time to arrive before the exact
  // comparison below.
  wait_until([&] { return sock.messages().size() >= 9; }, 5s);
  // Each loaded state renews the start's timeout; nothing is queued, handled
  // or failed, so the counts never change and are never refreshed.
  EXPECT_EQ(sock.messages(), (std::vector<std::string>{
                                 "STATUS=start pending\nEXTEND_TIMEOUT_USEC=5000000\n",
                                 "STATUS=start pending\nEXTEND_TIMEOUT_USEC=1000000\n",
                                 "STATUS=start pending: 1 of 3 states loaded\nEXTEND_TIMEOUT_USEC=5000000\n",
                                 "STATUS=start pending: 2 of 3 states loaded\nEXTEND_TIMEOUT_USEC=5000000\n",
                                 "STATUS=start pending: 3 of 3 states loaded\nEXTEND_TIMEOUT_USEC=5000000\n",
                                 "STATUS=running: 0 queued, 0 handled, 0 errors\nREADY=1\n",
                                 "STATUS=running: 0 queued, 0 handled, 0 errors\nREADY=1\n",
                                 "STATUS=stop pending: 0 left to drain\nSTOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n",
                                 "STATUS=stopped\n",
                             }));
}

TEST_F(service_e2e, notify_socket_without_listener_ends_the_start) {
  // No socket is bound at this path, so sending the first report fails. The start must then end
  // with an ordinary non-zero code, before any wake has run.
  auto p = run({setup("function on_wake() append('wake', 'x') end\n", 1)},
               {"NOTIFY_SOCKET=" + dir.file("nobody-listens")});
  const int code = p->exit_code();
  EXPECT_NE(code, 0);
  EXPECT_LT(code, 128);
  EXPECT_FALSE(std::filesystem::exists(dir.file("wake")));
}

TEST_F(service_e2e, stop_during_start_pending_is_held_and_delivered) {
  notify_socket sock(dir.file("notify"));
  auto p = run({setup(R"(
if not exists("loading") then append("loading", "x"); wait_file("go") end
function on_wake() append("wake", "x") end
)",
                     1)},
               {"NOTIFY_SOCKET=" + dir.file("notify")});
  ASSERT_TRUE(wait_until([&] { return has_lines("loading", 1); }));
  // Both stops arrive while the start is held. The expected reports show the service still
  // reaching running first, then a single stop pending.
  p->signal(SIGTERM);
  p->signal(SIGTERM);
  write_file(dir.file("go"), "");
  EXPECT_EQ(p->exit_code(), 0);
  wait_until([&] { return state_reports(sock.messages()).size() >= 5; }, 5s);
  const auto m = state_reports(sock.messages());
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[2], "STATUS=running\nREADY=1\n");
  EXPECT_EQ(m[3], "STATUS=stop pending\nSTOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n");
  EXPECT_EQ(m.back(), "STATUS=stopped\n");
}

TEST_F(service_e2e, closed_standard_error_does_not_end_the_service) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> argv{binary, setup(R"(
function on_wake()
  ndebug("wake")
  add_work({n = "1"})
end
function on_work(t) ndebug("work"); append("work", t.n) end
)",
                                              1, 1000)};
  // The child gets the pipe's write end. Closing both ends here leaves that pipe with no reader,
  // so the child's writes to it fail with EPIPE or raise SIGPIPE, and the service must still run
  // on and exit 0.
  child_process p(argv, "", {}, fds[1]);
  close(fds[1]);
  close(fds[0]);  // the reader goes away
  // Each wake adds one item, so two work lines mean the service kept waking and working after its
  // writes had started failing.
  ASSERT_TRUE(wait_until([&] { return has_lines("work", 2); }));
  EXPECT_TRUE(p.running());
  p.signal(SIGTERM);
  EXPECT_EQ(p.exit_code(), 0);
}

// The table of items that every queue must carry unchanged (the Redis queue's
// tests run the same table).
TEST_F(service_e2e, items_reach_on_work_exactly_as_added) {
  const auto cases = item_cases();
  // With one worker, items are handled in the order they were added, so the "out" lines can be
  // compared case by case by index.
  auto p = run({setup(item_round_trip_script(), 1)});
  ASSERT_TRUE(wait_until([&] { return has_lines("out", cases.size()); })) << read_file(dir.file("stderr"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  const auto out = lines("out");
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], item_line(cases[i].expected)) << cases[i].name;
}

}  // namespace
