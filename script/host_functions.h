#pragma once

struct lua_State;

#include <atomic>
#include <cstdint>

// The host functions offered to scripts (lua_CFunctions without upvalues).
// They raise ordinary Lua errors on misuse and never let a C++ exception
// cross a Lua frame.

// add_work(table): copies a table of string/number keys and values into a
// new work_item and passes it to work_sink. Returns no results.
int add_work(lua_State* L);

// ndebug(text): writes the text (a string or a number) to the debug log.
int ndebug(lua_State* L);

// queue_length(): the number of items queued whose on_work call has not begun,
// read from queue_length_source (with the shared queue on Redis: the group's
// entries not yet delivered); 0 when no engine runs. Returns one number.
int queue_length(lua_State* L);

// Set by the engine before any script state is built; any thread may call
// it while that engine exists.
extern std::atomic<std::uint64_t (*)()> queue_length_source;
