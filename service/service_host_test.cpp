/*
 * Tests the service host's reports by swapping service_manager for two recording functions. Every
 * status report is kept in a recorder, and a chosen report or the registration can be made to
 * fail. Each test runs service_main on its own thread, sends controls through the handler it
 * registered, joins, then compares the recorded states, accepted controls, exit codes, checkpoints
 * and wait hints. The fixture writes a script and a two-worker configuration into a temporary
 * directory, and restores the real calls after each test.
 */
#include "service/service_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "service/process_args.h"
#include "tests/support/lua_prelude.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// A recording stand-in for the service manager.
struct recorder {
  // Guards reports, which the service thread and the test thread both touch.
  std::mutex mutex;
  std::vector<platform::service_status> reports;
  int fail_report = -1;  // index of the report that fails, -1 for none
  bool fail_register = false;
  platform::control_handler_function handler = nullptr;

  std::vector<platform::service_status> snapshot() {
    std::lock_guard<std::mutex> g(mutex);
    return reports;
  }
  bool has_state(std::uint32_t state) {
    for (const auto& r : snapshot())
      if (r.current_state == state) return true;
    return false;
  }
};
// The running test's recorder, reached through this global because the recording functions are
// plain function pointers that carry no object.
recorder* active = nullptr;

platform::status_handle record_register(const char* name, platform::control_handler_function handler) {
  EXPECT_STREQ(name, "quillmoor");
  if (active->fail_register) return nullptr;
  active->handler = handler;
  // Any non-null handle serves: service_main treats null as a failed registration, and the
  // recorder never reads the value.
  static int token;
  return &token;
}

bool record_status(platform::status_handle, const platform::service_status& status) {
  std::lock_guard<std::mutex> g(active->mutex);
  // The report at index fail_report is still recorded before it fails. For example, fail_report 1
  // fails the second start-pending report, and it stays in the list.
  const bool fail = static_cast<int>(active->reports.size()) == active->fail_report;
  active->reports.push_back(status);
  if (fail) errno = EIO;
  return !fail;
}

struct expected_report {
  std::uint32_t state, accepted, exit_code, checkpoint, wait_hint;
};

void expect_reports(const std::vector<platform::service_status>& got, const std::vector<expected_report>& want) {
  // ASSERT stops on a count mismatch so the loop below never indexes past got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].service_type, 16u);
    EXPECT_EQ(got[i].current_state, want[i].state);
    EXPECT_EQ(got[i].controls_accepted, want[i].accepted);
    EXPECT_EQ(got[i].win32_exit_code, want[i].exit_code);
    EXPECT_EQ(got[i].service_specific_exit_code, 0u);
    EXPECT_EQ(got[i].check_point, want[i].checkpoint);
    EXPECT_EQ(got[i].wait_hint, want[i].wait_hint);
  }
}

class service_host_test : public ::testing::Test {
 protected:
  void SetUp() override {
    active = &rec;
    saved = service_manager;
    service_manager = {record_register, record_status};
    write_file(dir.file("job.lua"), "function on_wake() end\n");
    write_file(dir.file("config.xml"), "<setting><service worker_num='2'/><script path=" +
                                           lua_quote(dir.file("job.lua")) + "/></setting>");
  }
  void TearDown() override {
    service_manager = saved;
    active = nullptr;
  }

  // Runs service_main on its own thread, as the dispatcher would.
  void start(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv points into args, which lives only until copy_arguments has made owned copies;
    // service_main reads those copies.
    ASSERT_TRUE(copy_arguments(static_cast<int>(argv.size()), argv.data()));
    // service_main ignores its own parameters and reads process_args instead.
    service_thread = std::thread([] { service_main(0, nullptr); });
  }
  void finish() {
    if (service_thread.joinable()) service_thread.join();
    // Every exit path of service_main frees the copies, a failed registration included, so a leak
    // shows here as a non-null pointer.
    EXPECT_EQ(process_args.values, nullptr) << "argument copies freed";
  }

  recorder rec;
  service_manager_calls saved{};
  temp_dir dir;
  std::thread service_thread;
};

constexpr std::uint32_t start_pending = 2, stop_pending = 3, running = 4, stopped = 1;

class stop_control : public service_host_test, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(stop_control, normal_life_reports_in_order) {
  start({"quillmoor", dir.file("config.xml")});
  // Controls are sent only after running is recorded, when the handler is registered and the stop
  // event exists.
  ASSERT_TRUE(wait_until([&] { return rec.has_state(running); }));
  rec.handler(platform::service_control_pause);
  rec.handler(platform::service_control_continue);
  rec.handler(platform::service_control_interrogate);
  rec.handler(GetParam());
  finish();
  // Pause, continue and interrogate each repeat running through state 0, giving four running
  // reports. Only the start-pending reports accept no controls.
  expect_reports(rec.snapshot(), {{start_pending, 0, 0, 1, 5000},
                                  {start_pending, 0, 0, 2, 1000},
                                  {running, 7, 0, 0, 0},
                                  {running, 7, 0, 0, 0},
                                  {running, 7, 0, 0, 0},
                                  {running, 7, 0, 0, 0},
                                  {stop_pending, 7, 0, 1, 5000},
                                  {stopped, 7, 0, 0, 0}});
}

INSTANTIATE_TEST_SUITE_P(stop_and_shutdown, stop_control,
                         ::testing::Values(platform::service_control_stop, platform::service_control_shutdown));

TEST_F(service_host_test, missing_configuration_argument_reports_a_failed_start) {
  start({"quillmoor"});
  finish();
  const auto reports = rec.snapshot();
  ASSERT_EQ(reports.size(), 3u);
  // engine_run finds argument 1 missing only after both start-pending reports. The stopped
  // report's code then comes from last_error or start_failure_exit_code.
  expect_reports({reports[0], reports[1]}, {{start_pending, 0, 0, 1, 5000}, {start_pending, 0, 0, 2, 1000}});
  EXPECT_EQ(reports[2].current_state, stopped);
  EXPECT_NE(reports[2].win32_exit_code, 0u) << "a failed start is never reported as success";
}

TEST_F(service_host_test, failed_start_report_ends_with_the_error_code) {
  // Index 1 is the second start-pending report; its failure makes service_main finish at once, so
  // the third report is stopped.
  rec.fail_report = 1;
  start({"quillmoor", dir.file("config.xml")});
  finish();
  const auto reports = rec.snapshot();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].current_state, stopped);
  EXPECT_NE(reports[2].win32_exit_code, 0u);
}

TEST_F(service_host_test, failed_running_report_stops_the_started_engine) {
  rec.fail_report = 2;  // the report of running
  start({"quillmoor", dir.file("config.xml")});
  finish();  // would hang if the engine were left running or the wait never ended
  const auto reports = rec.snapshot();
  // The failed running report makes report_status stop the engine and signal the event; fail then
  // adds stopped as the fourth report.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2].current_state, running);
  EXPECT_EQ(reports[3].current_state, stopped);
  EXPECT_NE(reports[3].win32_exit_code, 0u);
}

TEST_F(service_host_test, failed_interrogation_report_ends_a_running_service_with_exit_code_0) {
  // Index 3 is the interrogation's repeat of running. Its failure signals the stop event, so
  // service_main leaves its wait and finish_service reports stopped with exit code 0.
  rec.fail_report = 3;
  start({"quillmoor", dir.file("config.xml")});
  ASSERT_TRUE(wait_until([&] { return rec.has_state(running); }));
  rec.handler(platform::service_control_interrogate);
  finish();
  const auto reports = rec.snapshot();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[4].current_state, stopped);
  EXPECT_EQ(reports[4].win32_exit_code, 0u);
}

TEST_F(service_host_test, failed_registration_reports_nothing_and_frees_the_arguments) {
  rec.fail_register = true;
  start({"quillmoor", dir.file("config.xml")});
  finish();
  // A null handle makes service_main free the arguments and return before any report.
  EXPECT_TRUE(rec.snapshot().empty());
}

TEST_F(service_host_test, state_zero_repeats_the_current_state) {
  // State 0 reads current_state, so it is set here and put back to stopped at the end. The
  // start-pending report sets it, so the third call repeats start pending with the full accepted
  // controls, since only an explicit start-pending state clears them.
  current_state = running;
  ASSERT_NE(report_status(0, 0, 0, 0), 0u);
  ASSERT_NE(report_status(start_pending, 0, 3, 10), 0u);
  ASSERT_NE(report_status(0, 0, 0, 0), 0u);
  expect_reports(rec.snapshot(), {{running, 7, 0, 0, 0}, {start_pending, 0, 0, 3, 10}, {start_pending, 7, 0, 0, 0}});
  current_state = stopped;
}

// The configuration path is the first argument after the program's own.
TEST_F(service_host_test, engine_run_needs_a_configuration_argument) {
  const std::string script = dir.file("job.lua");
  write_file(script, lua_prelude(dir));
  const std::string cfg = dir.file("config.xml");
  write_file(cfg, "<setting><script path=" + lua_quote(script) + "/></setting>");

  char program[] = "quillmoor";
  char* only_program[] = {program, nullptr};
  // With only the program name, engine_run returns before load_config, so no script runs and built
  // is never written.
  process_args = {1, only_program};
  EXPECT_FALSE(engine_run());
  EXPECT_FALSE(std::filesystem::exists(dir.file("built")));

  std::string missing = dir.file("missing.xml");
  char* with_missing[] = {program, missing.data(), nullptr};
  process_args = {2, with_missing};
  EXPECT_FALSE(engine_run());

  char* with_config[] = {program, const_cast<char*>(cfg.c_str()), nullptr};
  // Reset so worker_num comes from a fresh record's default, not from an earlier test.
  configuration = service_config{};
  process_args = {2, with_config};
  EXPECT_TRUE(engine_run());
  engine_stop();
  EXPECT_EQ(read_lines(dir.file("built")).size(), 6u);  // main + the default 5 workers
  // process_args points at stack arrays here; clearing it keeps free_arguments from deleting them
  // later.
  process_args = {};
}

}  // namespace
