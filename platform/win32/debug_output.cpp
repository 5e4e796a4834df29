#include "platform/debug_output.h"

#include <windows.h>

namespace platform {

void debug_output(const char* line) { OutputDebugStringA(line); }

}  // namespace platform
