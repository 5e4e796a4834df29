#include "service/service_host.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "config/config.h"
#include "engine/engine.h"
#include "service/process_args.h"
#include "platform/event.h"
#include "platform/process.h"
#include "service/command_line.h"
#include "service/status_report.h"

std::atomic<std::uint32_t> current_state{platform::service_stopped};
service_manager_calls service_manager{platform::register_service_ctrl_handler, platform::set_service_status};

namespace {

constexpr const char* service_name = "quillmoor";

std::atomic<platform::status_handle> status_handle{nullptr};

// Signalling the stop event must never overlap its closing in finish_service:
// a control, a failed report and the end of service_main may meet in any order.
// Owned by hand, not by a static: if something ends the process with exit()
// while service_main waits on it, no static destructor may close it first.
std::mutex stop_event_mutex;
platform::event* stop_event = nullptr;

void signal_stop_event() {
  std::lock_guard<std::mutex> guard(stop_event_mutex);
  if (stop_event) stop_event->set();
}

// A script that ends the process (os.exit, a panic) does so on an engine
// thread: the service manager still learns that the service stopped, and with
// what code. The platform's report alone: report_status would stop the engine
// on a failed report, and the engine cannot be stopped from its own thread.
// Once the process ends after its last report, no other report may follow
// it: "running" after "stopped" would tell the service manager the opposite.
std::mutex report_mutex;
bool process_ending = false;

void report_process_end(int status) {
  std::lock_guard<std::mutex> guard(report_mutex);
  process_ending = true;
  const platform::status_handle handle = status_handle.load();
  if (!handle) return;
  current_state.store(platform::service_stopped);
  service_manager.set_status(handle, {platform::service_win32_own_process, platform::service_stopped,
                                      platform::service_accept_stop | platform::service_accept_pause_continue |
                                          platform::service_accept_shutdown,
                                      static_cast<std::uint32_t>(status), 0, 0, 0});
}

void free_arguments() {
  if (process_args.values) {
    for (std::int32_t i = 0; i < process_args.count; ++i) delete[] process_args.values[i];
    delete[] process_args.values;
  }
  process_args.values = nullptr;
}

}  // namespace

bool copy_arguments(int argc, char** argv) {
  process_args.count = argc;
  process_args.values = new (std::nothrow) char*[argc > 0 ? argc : 1]();
  if (!process_args.values) return false;
  for (int i = 0; i < argc; ++i) {
    const std::size_t length = std::strlen(argv[i]);
    process_args.values[i] = new (std::nothrow) char[length + 1];
    if (!process_args.values[i]) {
      free_arguments();
      return false;
    }
    std::memcpy(process_args.values[i], argv[i], length + 1);
  }
  return true;
}

std::uint32_t report_status(std::uint32_t state, std::uint32_t exit_code, std::uint32_t checkpoint,
                            std::uint32_t wait_hint) {
  std::unique_lock<std::mutex> guard(report_mutex);
  if (process_ending) return 1;
  if (state != 0) current_state.store(state);
  const platform::service_status status{
      platform::service_win32_own_process,
      state != 0 ? state : current_state.load(),
      state == platform::service_start_pending
          ? 0u
          : platform::service_accept_stop | platform::service_accept_pause_continue | platform::service_accept_shutdown,
      exit_code,
      0,
      checkpoint,
      wait_hint};
  const bool ok = service_manager.set_status(status_handle.load(), status);
  guard.unlock();
  if (!ok) {
    // A service that cannot report must not run on unseen.
    engine_stop();
    signal_stop_event();
  }
  return ok ? 1 : 0;
}

void finish_service(std::uint32_t exit_code) {
  {
    std::lock_guard<std::mutex> guard(stop_event_mutex);
    delete std::exchange(stop_event, nullptr);
  }
  if (status_handle.load()) report_status(platform::service_stopped, exit_code, 0, 0);
  free_arguments();
}

void control_handler(std::uint32_t control) {
  if (control == platform::service_control_stop || control == platform::service_control_shutdown) {
    prepare_stop_status();
    report_status(platform::service_stop_pending, 0, 1, 5000);
    engine_stop();
    signal_stop_event();
  } else {
    // An interrogation answers with the counts of this moment.
    if (current_state.load() == platform::service_running) prepare_running_status();
    report_status(0, 0, 0, 0);
  }
}

void service_main(std::uint32_t, char**) {
  const auto fail = [] {
    std::uint32_t code = platform::last_error();
    if (code == 0) code = start_failure_exit_code;
    finish_service(code);
  };
  status_handle.store(service_manager.register_handler(service_name, control_handler));
  platform::set_process_end_hook(report_process_end);
  if (!status_handle.load()) {
    free_arguments();
    return;
  }
  if (!report_status(platform::service_start_pending, 0, 1, 5000)) return fail();
  {
    auto event = platform::event::create();
    if (!event) return fail();
    std::lock_guard<std::mutex> guard(stop_event_mutex);
    stop_event = event.release();
  }
  if (!report_status(platform::service_start_pending, 0, 2, 1000)) return fail();
  if (!engine_run()) return fail();
  prepare_running_status();
  if (!report_status(platform::service_running, 0, 0, 0)) return fail();
  {
    // Only finish_service closes the event, and it runs on this thread.
    platform::event* event;
    {
      std::lock_guard<std::mutex> guard(stop_event_mutex);
      event = stop_event;
    }
    event->wait();
  }
  finish_service(0);
}

bool engine_run() {
  if (process_args.count < 2 || !process_args.values || !process_args.values[1]) return false;
  try {
    load_config(process_args.values[1]);
  } catch (...) {
    return false;
  }
  return engine_start();
}

int service_program(int argc, char** argv) {
  // Options typed at a console; a configuration path starts the service.
  if (const auto status = run_command_line(argc, argv)) return *status;
  platform::set_failed_start_advice(failed_start_advice(argc, argv).c_str());
  install_status_reports();
  const platform::service_table_entry table[] = {{service_name, service_main}, {nullptr, nullptr}};
  if (!copy_arguments(argc, argv)) {
    std::fputs("quillmoor: not enough memory to copy the command line\n", stderr);
    return 1;
  }
  if (platform::start_service_ctrl_dispatcher(table)) return 0;
  const std::uint32_t code = platform::last_error();
  std::fputs("Error: StartServiceCtrlDispatcher", stdout);
  platform::exit_process(code);
}
