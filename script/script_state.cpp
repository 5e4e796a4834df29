#include "script/script_state.h"

#include <lua.hpp>
#include <lfs.h>

#include "script/host_functions.h"

script_state::script_state(const std::string& script_path) {
  L = nullptr;
  lua_State* state = luaL_newstate();
  if (state == nullptr) throw script_load_error{1};

  // Unprotected: an error here can only be memory running out, and goes to
  // Lua's panic function, which ends the process.
  luaL_openlibs(state);
  luaopen_lfs(state);  // sets the global lfs itself
  lua_register(state, "ndebug", ndebug);
  lua_register(state, "add_work", add_work);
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
