#include "script/script_state.h"

#include <lua.hpp>
#include <lfs.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

script_state::script_state(const std::string& script_path) {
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
  lua_getglobal(state, "os");
  lua_pushcfunction(state, os_exit);
  lua_setfield(state, -2, "exit");
  lua_settop(state, 0);

  // Lua's message is dropped with the interpreter: the caller only needs the code.
  if (luaL_loadfile(state, script_path.c_str()) != 0) {
    lua_close(state);
    throw script_load_error{2};
  }
  // Whatever the main chunk returns stays on the stack.
  if (lua_pcall(state, 0, LUA_MULTRET, 0) != 0) {
    lua_close(state);
    throw script_load_error{2};
  }
  L = state;
}

script_state::~script_state() { lua_close(L); }
