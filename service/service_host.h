#pragma once
#include <atomic>
#include <cstdint>

#include "platform/service.h"

// The program's dialogue with the service manager. The main thread runs the
// dispatcher and every call of control_handler; service_main runs on a thread
// of its own. current_state, the status handle and the stop event are shared
// between the two.

// The exit code reported when a start fails but the platform left no error
// code, so a failed start is never reported as success (ERROR_INVALID_FUNCTION).
constexpr std::uint32_t start_failure_exit_code = 1;

extern std::atomic<std::uint32_t> current_state;

// The service manager calls, replaceable so tests can record the reports.
struct service_manager_calls {
  platform::status_handle (*register_handler)(const char* name, platform::control_handler_function handler);
  bool (*set_status)(platform::status_handle handle, const platform::service_status& status);
};
extern service_manager_calls service_manager;

// Fills process_args with owned copies; false when memory ran out (nothing kept).
bool copy_arguments(int argc, char** argv);
void service_main(std::uint32_t argc, char** argv);
void control_handler(std::uint32_t control);
// Nonzero on success. State 0 repeats current_state.
std::uint32_t report_status(std::uint32_t state, std::uint32_t exit_code, std::uint32_t checkpoint,
                            std::uint32_t wait_hint);
void finish_service(std::uint32_t exit_code);
// Loads the configuration named by process_args.values[1] into the
// process-wide record, then starts the engine; false when either fails.
bool engine_run();

// The program entry's logic; returns the process exit code.
int service_program(int argc, char** argv);
