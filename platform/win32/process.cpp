#include "platform/process.h"

#include <windows.h>

#include <cstdio>

namespace platform {

void run_process_end_hook(int status);

void end_process_now(int status) {
  run_process_end_hook(status);
  std::fflush(nullptr);
  // Not ExitProcess: that runs the runtime's exit handlers and the DLLs'
  // detach code in this thread, the very teardown that must not happen
  // under threads still running.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // not reached
}

}  // namespace platform
