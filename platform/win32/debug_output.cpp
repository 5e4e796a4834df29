#include "platform/debug_output.h"

#include <windows.h>

namespace platform {

void write_debug_line(const char* line) { OutputDebugStringA(line); }

// The debugger output stream has no priorities.
bool standard_error_is_journal() { return false; }

void write_debug_error_line(const char* line) { OutputDebugStringA(line); }

}  // namespace platform
