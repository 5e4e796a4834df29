#pragma once
// A fixture for end-to-end tests that run the real binary on a script and a
// configuration written into a temporary folder (POSIX only).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/lua_prelude.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

class service_run_test : public ::testing::Test {
 protected:
  // Writes the script after the common prelude (DIR, append, exists,
  // wait_file, count_lines, state_id) and a configuration naming it; returns
  // the configuration path.
  std::string setup(const std::string& script_body, unsigned workers = 2, unsigned wake_interval = 1000) {
    write_file(dir.file("job.lua"), lua_prelude(dir) + script_body);
    write_file(dir.file("config.xml"), "<setting><service wake_interval='" + std::to_string(wake_interval) +
                                           "' worker_num='" + std::to_string(workers) + "'/><script path='" +
                                           dir.file("job.lua") + "'/></setting>");
    return dir.file("config.xml");
  }

  // Starts the binary with `args`; its standard error goes to the file "stderr".
  std::unique_ptr<child_process> run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{QUILLMOOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<child_process>(argv, dir.file("stderr"), env);
  }

  std::vector<std::string> lines(const std::string& name) const { return read_lines(dir.file(name)); }
  bool has_lines(const std::string& name, std::size_t n) const { return lines(name).size() >= n; }

  temp_dir dir;
};

}  // namespace testing_support
