#include "script/script_state.h"

#include <lua.hpp>
#include <lfs.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "script/host_functions.h"

namespace {

// Lua's own panic text, but the process then ends at once instead of through
// exit(): exit() runs the static destructors while the other threads still
// use what they destroy.
int panic(lua_State* L) {
  const char* text = lua_tostring(L, -1);
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", text ? text : "(null)");
  platform::end_process_now(EXIT_FAILURE);
}

// os.exit([code]): as Lua's own, but ends the process the same safe way; true
// and false stand for success and failure.
int os_exit(lua_State* L) {
  int status;
  if (lua_isboolean(L, 1)) {
    status = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
  } else {
    status = luaL_optint(L, 1, EXIT_SUCCESS);
  }
  platform::end_process_now(status);
}

[[noreturn]] void fail_load(lua_State* state, std::string* load_message) {
  if (load_message) {
    // The error value is on top; lua_tostring converts a number, which can
    // only fail by running out of memory.
    const char* text = lua_isstring(state, -1) ? lua_tostring(state, -1) : nullptr;
    try {
      *load_message = text ? text : std::string("(error object is a ") + luaL_typename(state, -1) + " value)";
    } catch (...) {
      // No memory for the text: the code still tells.
    }
  }
  lua_close(state);
  throw script_load_error{2};
}

}  // namespace

script_state::script_state(const std::string& script_path) : script_state(script_path, nullptr) {}

script_state::script_state(const std::string& script_path, std::string* load_message) {
  L = nullptr;
  lua_State* state = luaL_newstate();
  if (state == nullptr) throw script_load_error{1};
  lua_atpanic(state, panic);

  // Unprotected: an error here can only be memory running out, and goes to
  // Lua's panic function, which ends the process.
  luaL_openlibs(state);
  luaopen_lfs(state);  // sets the global lfs itself
  lua_register(state, "ndebug", ndebug);
  lua_register(state, "add_work", add_work);
  lua_register(state, "queue_length", queue_length);
  lua_getglobal(state, "os");
  lua_pushcfunction(state, os_exit);
  lua_setfield(state, -2, "exit");
  lua_settop(state, 0);

  // Lua's message goes with the interpreter unless the caller asked for it.
  if (luaL_loadfile(state, script_path.c_str()) != 0) fail_load(state, load_message);
  // Whatever the main chunk returns stays on the stack.
  if (lua_pcall(state, 0, LUA_MULTRET, 0) != 0) fail_load(state, load_message);
  L = state;
}

script_state::~script_state() { lua_close(L); }

std::string script_state::global_type(const char* name) const {
  lua_pushstring(L, name);
  lua_rawget(L, LUA_GLOBALSINDEX);
  std::string type = luaL_typename(L, -1);
  lua_pop(L, 1);
  return type;
}
