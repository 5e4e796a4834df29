#include "platform/debug_output.h"

#include <windows.h>

namespace platform {

void write_debug_line(const char* line) { OutputDebugStringA(line); }

}  // namespace platform
