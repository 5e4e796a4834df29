#pragma once
#include <atomic>

namespace platform {

// Hands one whole, zero-terminated line to the debugger output stream in a
// single call (OutputDebugStringA; on POSIX one write(2) to standard error),
// so lines from several threads never interleave. Reports nothing.
void debug_output(const char* line);

// True when standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), so a line may begin with a "<N>" priority; never in a
// terminal, and never on Windows. Decided once, at the first call.
bool standard_error_is_journal();

// As debug_output, for the loops' error lines: marked as errors where the
// stream keeps priorities (the journal), so "journalctl -p err" finds them.
void debug_output_error(const char* line);

// The operating system's side of the two calls above: each platform's own file.
void write_debug_line(const char* line);
void write_debug_error_line(const char* line);

// Test seam: while set, every line goes to this function instead of the
// operating system's stream, so tests read the lines the same way on every
// system. The function may be called from several threads at once; whatever
// it uses must outlive every thread that may still be writing a line.
using debug_output_observer_fn = void (*)(const char* line);
extern std::atomic<debug_output_observer_fn> debug_output_observer;

}  // namespace platform
