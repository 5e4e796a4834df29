#pragma once
// The engine's tests: a fixture that starts the engine on a script with the
// common prelude, a finaliser that records closings, and the thread count.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "tests/support/lua_prelude.h"
#include "tests/support/thread_count.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Lua prelude for every test script (see lua_prelude).
inline std::string prelude(const temp_dir& dir) { return lua_prelude(dir); }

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
    write_file(script, prelude(dir) + body);
    configuration = service_config{};
    configuration.wake_interval = wake_interval;
    configuration.worker_num = workers;
    configuration.script_path = script;
    EXPECT_EQ(engine_start(), expect_start);
  }

  void TearDown() override { engine_stop(); }

  std::vector<std::string> lines(const std::string& name) const { return read_lines(dir.file(name)); }
  bool has_lines(const std::string& name, std::size_t n) const { return lines(name).size() >= n; }

  temp_dir dir;
};

}  // namespace testing_support
