#pragma once
#include <string_view>

// Writes "[<thread id>] <text>\n" to the debugger output as one line.
// Any thread, no lock: each call builds its own buffer and hands it over in
// one call. Throws std::bad_alloc when the line cannot be composed.
void debug_log(std::string_view text);
// The same for the loops' error lines, which the output may mark as errors.
void debug_log_error(std::string_view text);
