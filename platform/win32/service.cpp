#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace platform {

// The service manager calls WINAPI functions with DWORD arguments; these
// trampolines forward to the portable handlers without casting function
// types. The process runs one service of its own, so one of each will do.
namespace {

service_main_function service_main = nullptr;  // set before the dispatcher starts
std::atomic<control_handler_function> control_handler{nullptr};

void WINAPI service_main_trampoline(DWORD argc, LPSTR* argv) { service_main(static_cast<std::uint32_t>(argc), argv); }

void WINAPI control_trampoline(DWORD control) {
  if (auto handler = control_handler.load()) handler(static_cast<std::uint32_t>(control));
}

}  // namespace

bool start_service_ctrl_dispatcher(const service_table_entry* table) {
  if (!table || !table[0].name || !table[0].main || table[1].name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  service_main = table[0].main;
  SERVICE_TABLE_ENTRYA entries[] = {{const_cast<LPSTR>(table[0].name), &service_main_trampoline}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(entries) != 0;
}

status_handle register_service_ctrl_handler(const char* name, control_handler_function handler) {
  control_handler.store(handler);
  return reinterpret_cast<status_handle>(RegisterServiceCtrlHandlerA(name, &control_trampoline));
}

bool set_service_status(status_handle handle, const service_status& status) {
  SERVICE_STATUS s;
  s.dwServiceType = status.service_type;
  s.dwCurrentState = status.current_state;
  s.dwControlsAccepted = status.controls_accepted;
  s.dwWin32ExitCode = status.win32_exit_code;
  s.dwServiceSpecificExitCode = status.service_specific_exit_code;
  s.dwCheckPoint = status.check_point;
  s.dwWaitHint = status.wait_hint;
  return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s) != 0;
}

// The service control manager shows no details; the status reports stay as they are.
void set_status_detail(std::uint32_t, const char*, bool, std::uint32_t) {}
void set_status_refresh(status_refresh_function) {}
void wake_status_refresh() {}

// The service control manager records the exit code only.
void set_failed_start_advice(const char*) {}

std::uint32_t last_error() { return GetLastError(); }

void set_last_error(std::uint32_t code) { SetLastError(code); }

std::uint32_t not_supported_error() { return ERROR_NOT_SUPPORTED; }

void exit_process(std::uint32_t exit_code) {
  // ExitProcess does not flush the C runtime's buffers; a console message
  // written just before must still arrive when standard output is a file.
  std::fflush(nullptr);
  ExitProcess(exit_code);
}

}  // namespace platform
