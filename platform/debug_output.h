#pragma once
#include <atomic>

namespace platform {

// Hands one whole, zero-terminated line to the debugger output stream in a
// single call (OutputDebugStringA; on POSIX one write(2) to standard error),
// so lines from several threads never interleave. Reports nothing.
void debug_output(const char* line);

// The operating system's side of debug_output: each platform's own file.
void write_debug_line(const char* line);

// Test seam: while set, every line goes to this function instead of the
// operating system's stream, so tests read the lines the same way on every
// system. The function may be called from several threads at once; whatever
// it uses must outlive every thread that may still be writing a line.
using debug_output_observer_fn = void (*)(const char* line);
extern std::atomic<debug_output_observer_fn> debug_output_observer;

}  // namespace platform
