/*
 * Runs the end hook, flushes C streams, then exits at once; statuses outside 0 to 255 become 255.
 */
#include "platform/process.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

void run_process_end_hook(int status);

void end_process_now(int status) {
  run_process_end_hook(status);
  std::fflush(nullptr);
  _exit(status >= 0 && status <= 255 ? status : 255);
}

}  // namespace platform
