#include "platform/process.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

void end_process_now(int status) {
  std::fflush(nullptr);
  _exit(status >= 0 && status <= 255 ? status : 255);
}

}  // namespace platform
