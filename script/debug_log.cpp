/*
 * Composes each line as "[<thread id>] text\n" in its own string and passes it whole to the plain
 * or the error debug output.
 */
#include "script/debug_log.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/debug_output.h"
#include "platform/thread_id.h"

namespace {

std::string compose(std::string_view text) {
  const std::uint32_t id = platform::current_thread_id();
  char digits[10];  // enough for any 32-bit number
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;

  std::string line;
  // Exact length, e.g. 11 for id 42 and "hello", so the appends allocate once.
  line.reserve(1 + static_cast<std::size_t>(end - digits) + 2 + text.size() + 1);
  line += '[';
  line.append(digits, end);
  line += "] ";
  line += text;
  line += '\n';
  return line;
}

}  // namespace

void debug_log(std::string_view text) { platform::debug_output(compose(text).c_str()); }

void debug_log_error(std::string_view text) { platform::debug_output_error(compose(text).c_str()); }
