// Where a script meets the process around it: the programs it starts must not
// inherit the service's signal handling, and os.exit or an error that reaches
// Lua's panic function must end the process at once with the status asked
// for, whatever the engine's threads are doing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>

#include "tests/support/service_run.h"

using namespace testing_support;

namespace {

using process_edges = service_run_test;

// A line "SigBlk:\t<hex>" or "SigIgn:\t<hex>" of /proc/<pid>/status as a mask.
std::uint64_t signal_mask(const std::string& line) {
  std::istringstream in(line.substr(line.find(':') + 1));
  std::uint64_t mask = 0;
  in >> std::hex >> mask;
  return mask;
}
constexpr std::uint64_t bit(int signal_number) { return std::uint64_t{1} << (signal_number - 1); }

// Programs started from the wake thread and from a worker. bash keeps the
// mask it was started with, so it shows what the service handed down.
TEST_F(process_edges, programs_a_script_starts_get_default_signals_and_an_empty_mask) {
  auto p = run({setup(R"(
local function started_program(name)
  local f = assert(io.popen("bash -c 'grep -E \"^Sig(Blk|Ign)\" /proc/$$/status'"))
  for line in f:lines() do append(name, line) end
  f:close()
end
function on_wake()
  if done then return end
  done = true
  started_program("from_wake")
  add_work({})
end
function on_work() started_program("from_work") end
)")});
  ASSERT_TRUE(wait_until([&] { return has_lines("from_wake", 2) && has_lines("from_work", 2); }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  for (const char* name : {"from_wake", "from_work"}) {
    SCOPED_TRACE(name);
    const auto status = lines(name);
    ASSERT_EQ(status.size(), 2u);
    ASSERT_EQ(status[0].rfind("SigBlk:", 0), 0u) << status[0];
    EXPECT_EQ(signal_mask(status[0]), 0u) << status[0];
    ASSERT_EQ(status[1].rfind("SigIgn:", 0), 0u) << status[1];
    // Others may come ignored from whoever started the service; these the
    // service handles itself and must hand down at their default.
    EXPECT_EQ(signal_mask(status[1]) & (bit(SIGPIPE) | bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP)), 0u) << status[1];
  }
}

// With SIGPIPE ignored, the writer of a pipeline whose reader has gone never
// ends (a shell loop), or ends with an error of its own (yes).
TEST_F(process_edges, pipelines_whose_reader_stops_early_end_at_once) {
  auto p = run({setup(R"(
local function first_line(command, name)
  local f = assert(io.popen(command))
  append(name, f:read("*l") or "")
  f:close()
end
function on_wake()
  if done then return end
  done = true
  first_line("sh -c 'yes | head -n1'", "yes")
  add_work({})
end
function on_work() first_line("sh -c 'while :; do echo x; done | head -n1'", "loop") end
)")});
  ASSERT_TRUE(wait_until([&] { return has_lines("yes", 1) && has_lines("loop", 1); }))
      << "a pipeline's writer never ended";
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_EQ(lines("yes"), std::vector<std::string>{"y"});
  EXPECT_EQ(lines("loop"), std::vector<std::string>{"x"});
  EXPECT_EQ(read_file(dir.file("stderr")), "");
}

// The service manager still learns that the service stopped, and with what code.
TEST_F(process_edges, os_exit_reports_the_service_stopped_with_its_code) {
  notify_socket manager(dir.file("notify"));
  auto p = run({setup("function on_wake() os.exit(3) end\n", 1)}, {"NOTIFY_SOCKET=" + dir.file("notify")});
  EXPECT_EQ(p->exit_code(), 3);
  // on_wake may end the process before or after the running report; either
  // way "stopped" is the last report.
  const auto& reports = manager.messages();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), "STATUS=stopped\nERRNO=3\n") << ::testing::PrintToString(reports);
}

struct ending_case {
  const char* name;
  const char* script;
  int status;
  bool panic;
};
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

// Items keep the other workers busy while the process ends under them.
const std::string busy_workers = R"(
function on_wake()
  if queued then return end
  queued = true
  for i = 1, 2000 do add_work({n = i}) end
end
)";

const ending_case ending_cases[] = {
    {"exit_3_at_top_level", "if state_id == 1 then os.exit(3) end\nfunction on_wake() end\n", 3, false},
    {"exit_3_in_on_wake", "function on_wake() os.exit(3) end\n", 3, false},
    {"exit_3_in_on_work", "function on_work(t) if t.n == '1000' then os.exit(3) end end\n", 3, false},
    {"exit_with_no_status", "function on_work(t) if t.n == '1000' then os.exit() end end\n", 0, false},
    {"exit_true", "function on_work(t) if t.n == '1000' then os.exit(true) end end\n", 0, false},
    {"exit_false", "function on_work(t) if t.n == '1000' then os.exit(false) end end\n", 1, false},
    {"exit_300_is_not_a_success", "function on_work(t) if t.n == '1000' then os.exit(300) end end\n", 255, false},
    // The lookup of a missing callback runs outside a protected call: an
    // __index on the globals that raises there goes to the panic function.
    {"panic_in_on_wake",
     "on_wake = nil\nsetmetatable(_G, {__index = function(_, k) if k == 'on_wake' then error('no ' .. k) end end})\n", 1, true},
    {"panic_in_on_work",
     "setmetatable(_G, {__index = function(_, k) if k == 'on_work' then error('no ' .. k) end end})\n", 1, true},
};

class process_ending : public service_run_test,
                       public ::testing::WithParamInterface<std::tuple<ending_case, unsigned>> {};

// Never a signal, never a hang, every time: exit() from an engine thread used
// to run the static destructors under the other threads.
TEST_P(process_ending, ends_the_process_with_the_status_asked_for) {
  const auto& [c, workers] = GetParam();
  const std::string config = setup(busy_workers + c.script, workers);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(dir.file("built"));
    auto p = run({config});
    ASSERT_EQ(p->exit_code(), c.status);
    const std::string err = read_file(dir.file("stderr"));
    if (c.panic) {
      EXPECT_NE(err.find("PANIC: unprotected error in call to Lua API ("), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(cases, process_ending,
                         ::testing::Combine(::testing::ValuesIn(ending_cases), ::testing::Values(1u, 4u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "_workers";
                         });

}  // namespace
