#pragma once
// Shared by the engine's tests: a Lua prelude that lets scripts write files
// the test reads back, and a fixture that starts the engine on such a script.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "tests/support/temp_dir.h"

namespace engine_testing {

using testing_support::temp_dir;

// How the tests count this process's threads (engine_injection_test.cpp:
// /proc here; a Toolhelp count in the Windows build). Nothing when the
// platform cannot tell.
extern std::optional<std::size_t> (*count_threads)();

// The count before a case. One thread is started and joined first, so that
// helper threads a runtime starts with the first thread of a process (the
// ThreadSanitizer's, for one) are already there and counted.
inline std::optional<std::size_t> count_threads_at_rest() {
  std::thread([] {}).join();
  return count_threads();
}

// Lua prelude for every test script (see testing_support::lua_prelude).
inline std::string prelude(const temp_dir& dir) { return testing_support::lua_prelude(dir); }

// A userdata whose finaliser records the closing of its state.
inline constexpr const char* record_close = R"(
local proxy = newproxy(true)
getmetatable(proxy).__gc = function() append("order", "close " .. state_id) end
keep_proxy = proxy
append("order", "load " .. state_id)
)";

class engine_fixture : public ::testing::Test {
 protected:
  void start_script(const std::string& body, std::uint64_t workers, std::uint64_t wake_interval = 1000,
                    bool expect_start = true) {
    const std::string script = dir.file("job.lua");
    testing_support::write_file(script, prelude(dir) + body);
    configuration = service_config{};
    configuration.wake_interval = wake_interval;
    configuration.worker_num = workers;
    configuration.script_path = script;
    EXPECT_EQ(engine_start(), expect_start);
  }

  void TearDown() override { engine_stop(); }

  std::vector<std::string> lines(const std::string& name) const { return testing_support::read_lines(dir.file(name)); }
  bool has_lines(const std::string& name, std::size_t n) const { return lines(name).size() >= n; }

  temp_dir dir;
};

}  // namespace engine_testing
