#pragma once
#include <cstdint>
#include <string>

struct lua_State;

// Thrown when a script state cannot be built. code 1: the Lua state could
// not be created; code 2: the script did not load or its main chunk failed.
struct script_load_error {
  std::int32_t code;
};

// One prepared Lua 5.1 interpreter: standard libraries, lfs, ndebug and
// add_work, with the script loaded and its main chunk run once. Used by
// exactly one thread at a time; the owner holds it by pointer.
class script_state {
 public:
  explicit script_state(const std::string& script_path);  // throws script_load_error
  // The same, but when the script does not load, Lua's message (file and
  // line) is copied to *load_message before the error is thrown: the check
  // mode shows it, the service drops it.
  script_state(const std::string& script_path, std::string* load_message);
  ~script_state();                                        // lua_close
  script_state(const script_state&) = delete;
  script_state& operator=(const script_state&) = delete;

  // The Lua type name of a global ("function", "nil", ...), looked up raw,
  // so no metamethod of the script's runs.
  std::string global_type(const char* name) const;

  lua_State* L = nullptr;  // owned; set only once construction succeeded
};
