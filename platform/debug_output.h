#pragma once

namespace platform {

// Hands one whole, zero-terminated line to the debugger output stream in a
// single call (OutputDebugStringA; on POSIX one write(2) to standard error),
// so lines from several threads never interleave. Reports nothing.
void debug_output(const char* line);

}  // namespace platform
