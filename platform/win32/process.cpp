#include "platform/process.h"

#include <windows.h>

#include <cstdio>

namespace platform {

void run_process_end_hook(int status);

void end_process_now(int status) {
  run_process_end_hook(status);
  std::fflush(nullptr);
  // ExitProcess ends every other thread of the process first; only then do
  // the DLLs' detach code and any exit handler run, on this thread alone, so
  // none of them meets a thread still at work. (The C runtime's exit() would
  // run the handlers while the other threads go on.)
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
