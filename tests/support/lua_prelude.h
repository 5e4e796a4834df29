#pragma once
// The Lua prelude that test scripts start with, so that what a script did can
// be read back from files.
#include <string>

#include "tests/support/temp_dir.h"

namespace testing_support {

// A Lua string literal for a path (for scripts written by tests).
inline std::string lua_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Lua prelude for test scripts: DIR, append(name, line), exists(name),
// wait_file(name), count_lines(name), and state_id, the position of this state in the build
// order (0 = main).
inline std::string lua_prelude(const temp_dir& dir) {
  return "DIR = " + lua_quote(dir.path().string()) + R"(
function append(name, line)
  local f = assert(io.open(DIR .. "/" .. name, "a"))
  f:write(line, "\n")
  f:close()
end
function exists(name)
  local f = io.open(DIR .. "/" .. name, "r")
  if f then f:close() return true end
  return false
end
function wait_file(name) while not exists(name) do end end
function count_lines(name)
  local f = io.open(DIR .. "/" .. name, "r")
  if not f then return 0 end
  local n = 0
  for _ in f:lines() do n = n + 1 end
  f:close()
  return n
end
state_id = count_lines("built")
append("built", tostring(state_id))
)";
}

}  // namespace testing_support
