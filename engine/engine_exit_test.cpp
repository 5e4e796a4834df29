// os.exit and Lua's panic called on an engine thread while the other threads
// work: the process ends with the status asked for, on every platform. Each
// case runs in a child process (a death test that starts this program anew).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>

#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

struct exit_case {
  const char* name;
  const char* script;
  int status;
  const char* stderr_pattern;
};
void PrintTo(const exit_case& c, std::ostream* os) { *os << c.name; }

// Each script ends the process only once the child has removed its folder, so
// no folder is left behind; until then on_wake keeps every worker busy.
const exit_case exit_cases[] = {
    {"exit_3_in_on_wake", "function on_wake() if not exists('job.lua') then os.exit(3) end end\n", 3, ""},
    {"exit_3_in_on_work",
     "function on_wake() for i = 1, 100 do add_work({}) end end\n"
     "function on_work() if not exists('job.lua') then os.exit(3) end end\n",
     3, ""},
    {"exit_true_in_on_work",
     "function on_wake() for i = 1, 100 do add_work({}) end end\n"
     "function on_work() if not exists('job.lua') then os.exit(true) end end\n",
     0, ""},
    // The lookup of a callback is not protected: an __index on the globals
    // that raises there reaches the panic function.
    {"panic_in_on_wake",
     "setmetatable(_G, {__index = function(_, k)\n"
     "  if k == 'on_wake' and not exists('job.lua') then error('no ' .. k) end\n"
     "end})\n",
     1, "PANIC: unprotected error in call to Lua API \\("},
    {"panic_in_on_work",
     "function on_wake() for i = 1, 100 do add_work({}) end end\n"
     "setmetatable(_G, {__index = function(_, k)\n"
     "  if k == 'on_work' and not exists('job.lua') then error('no ' .. k) end\n"
     "end})\n",
     1, "PANIC: unprotected error in call to Lua API \\("},
};

class engine_exit : public testing_support::engine_fixture,
                    public ::testing::WithParamInterface<std::tuple<exit_case, unsigned>> {
 protected:
  // In the child: start, let the script end the process, and come back only
  // if it never does (the death test then fails).
  void start_and_wait_for_the_end(const std::string& script, unsigned workers) {
    start_script(script, workers, 1000);
    // On Windows a file that a script has open at that moment cannot be
    // removed: try again until the folder is gone.
    wait_until([&] {
      std::error_code ec;
      std::filesystem::remove_all(dir.path(), ec);
      return !std::filesystem::exists(dir.path(), ec);
    });
    wait_until([] { return false; }, std::chrono::seconds(60));
  }
};

TEST_P(engine_exit, ends_the_process_with_the_status_asked_for) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto& [c, workers] = GetParam();
  EXPECT_EXIT(start_and_wait_for_the_end(c.script, workers), ::testing::ExitedWithCode(c.status), c.stderr_pattern);
}

INSTANTIATE_TEST_SUITE_P(cases, engine_exit,
                         ::testing::Combine(::testing::ValuesIn(exit_cases), ::testing::Values(1u, 4u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "_workers";
                         });

}  // namespace
