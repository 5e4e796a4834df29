#include "script/callbacks.h"

#include <lua.hpp>

#include <algorithm>
#include <climits>

#include "script/script_state.h"
#include "script/work_item.h"

namespace {

// Turns the error value of a failed lua_pcall into the record, emptying the
// stack. Runs outside protected mode: lua_tostring on a number can only fail
// by running out of memory, which goes to the panic function.
[[noreturn]] void throw_exec_error(lua_State* L, int status) {
  const char* text = lua_tostring(L, -1);
  script_exec_error error{status, {}};
  if (text != nullptr) {
    error.message = text;  // up to the first zero byte
  } else {
    error.message = "(error object is a ";
    error.message += luaL_typename(L, -1);
    error.message += " value)";
  }
  lua_settop(L, 0);
  throw error;
}

}  // namespace

void call_on_wake(script_state& state) {
  lua_State* L = state.L;
  lua_getglobal(L, "on_wake");
  const int status = lua_pcall(L, 0, 0, 0);
  if (status != 0) throw_exec_error(L, status);
}

void call_on_work(script_state& state, work_item* item, std::int32_t thread_id) {
  lua_State* L = state.L;
  // Until lua_pcall these run unprotected; only running out of memory (or an
  // __index on the globals that raises) can fail here, and that ends the
  // process through the panic function.
  lua_getglobal(L, "on_work");
  // Sized at once: growing a table field by field rehashes it each time.
  lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(item->entries.size(), INT_MAX)));
  for (const auto& [key, value] : item->entries) {
    // A fresh table has no metatable, so a raw set is the same assignment.
    lua_pushlstring(L, key.data(), key.size());
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, -3);
  }
  free_work_item(item);
  lua_pushnumber(L, thread_id);
  const int status = lua_pcall(L, 2, 0, 0);
  if (status != 0) throw_exec_error(L, status);
}
