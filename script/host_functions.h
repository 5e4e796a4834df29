#pragma once

struct lua_State;

// The host functions offered to scripts (lua_CFunctions without upvalues).
// Both raise ordinary Lua errors on misuse and never let a C++ exception
// cross a Lua frame.

// add_work(table): copies a table of string/number keys and values into a
// new work_item and passes it to work_sink. Returns no results.
int add_work(lua_State* L);

// ndebug(text): writes the text (a string or a number) to the debug log.
int ndebug(lua_State* L);
