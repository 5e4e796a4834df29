#pragma once
#include <cstdint>

namespace platform {

// The service manager's dialogue: on Windows the service control manager;
// on POSIX the process is the service (signals are the controls, sd_notify
// carries the status when NOTIFY_SOCKET is set).

constexpr std::uint32_t service_win32_own_process = 16;

constexpr std::uint32_t service_stopped = 1;
constexpr std::uint32_t service_start_pending = 2;
constexpr std::uint32_t service_stop_pending = 3;
constexpr std::uint32_t service_running = 4;

constexpr std::uint32_t service_control_stop = 1;
constexpr std::uint32_t service_control_pause = 2;
constexpr std::uint32_t service_control_continue = 3;
constexpr std::uint32_t service_control_interrogate = 4;
constexpr std::uint32_t service_control_shutdown = 5;

constexpr std::uint32_t service_accept_stop = 1;
constexpr std::uint32_t service_accept_pause_continue = 2;
constexpr std::uint32_t service_accept_shutdown = 4;

// Field for field the platform's SERVICE_STATUS.
struct service_status {
  std::uint32_t service_type;
  std::uint32_t current_state;
  std::uint32_t controls_accepted;
  std::uint32_t win32_exit_code;
  std::uint32_t service_specific_exit_code;
  std::uint32_t check_point;
  std::uint32_t wait_hint;
};

using service_main_function = void (*)(std::uint32_t argc, char** argv);
using control_handler_function = void (*)(std::uint32_t control);

struct service_table_entry {
  const char* name;
  service_main_function main;
};

using status_handle = void*;

// Connects the calling (main) thread to the service manager, runs the
// table's one service (an own-process service: one entry, then an entry of
// two nulls) main on a thread of its own and delivers controls to the
// registered handler on the calling thread. True once the service has
// stopped; false at once when it cannot connect (last_error() tells why).
bool start_service_ctrl_dispatcher(const service_table_entry* table);

// Registers the control handler; nullptr on failure.
status_handle register_service_ctrl_handler(const char* name, control_handler_function handler);

// Sends one status report; false on failure.
bool set_service_status(status_handle handle, const service_status& status);

// Details beyond the state, for a service manager that shows a status line
// (systemd); the Windows service control manager has no place for them, and
// there these do nothing.
//
// `text` replaces the bare state name in this and every later report of
// `state` (an interrogation repeats it). When `send`, it is reported at once,
// with an extension of the start or stop timeout by `extend_ms` from now
// when that is not 0. A failed send is ignored: the details are an addition
// and never end the service. Any thread.
void set_status_detail(std::uint32_t state, const char* text, bool send, std::uint32_t extend_ms);

// A function that the thread taking controls calls after every control or
// wake-up while controls are accepted and a service manager listens; it
// returns the milliseconds until it wants to be called again, or -1 to wait
// for wake_status_refresh.
using status_refresh_function = int (*)();
void set_status_refresh(status_refresh_function refresh);
// Has the refresh called soon. Any thread, also a signal handler.
void wake_status_refresh();

// POSIX: text added to the line that a failed start writes to standard error
// (it says where to learn why). Windows keeps only the exit code. Set before
// the dispatcher starts.
void set_failed_start_advice(const char* text);

// The calling thread's last system error code (GetLastError / errno).
std::uint32_t last_error();
// Sets it, so that a failure found by the program itself is reported with a code.
void set_last_error(std::uint32_t code);
// The code for an operation this build or system does not support
// (ENOTSUP / ERROR_NOT_SUPPORTED).
std::uint32_t not_supported_error();

// Ends the process with the exit code.
[[noreturn]] void exit_process(std::uint32_t exit_code);

}  // namespace platform
