#include "script/host_functions.h"

#include <lua.hpp>

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>

#include "script/debug_log.h"
#include "script/work_item.h"

// Lua raises errors with longjmp. So in the host functions below every piece
// of C++ work runs inside guarded(), which catches everything, and a Lua
// error is raised only after the catch block has closed; and no object with
// a destructor is alive at any point where Lua may raise.

namespace {

enum class outcome { ok, out_of_memory, failed };

// What a failed piece of C++ work left behind; trivially destructible.
struct cpp_failure {
  char text[200];
};

template <class Work>
outcome guarded(Work&& work, cpp_failure& failure) noexcept {
  try {
    work();
    return outcome::ok;
  } catch (const std::bad_alloc&) {
    return outcome::out_of_memory;
  } catch (const std::exception& e) {
    std::strncpy(failure.text, e.what(), sizeof failure.text - 1);
    failure.text[sizeof failure.text - 1] = '\0';
  } catch (...) {
    std::strcpy(failure.text, "unknown error");
  }
  return outcome::failed;
}

// Lua 5.1 offers no call that raises its memory error, so the next
// allocation is made to fail: a one-shot allocator puts the real one back and
// refuses, and Lua raises LUA_ERRMEM with its own "not enough memory", the
// same error a script sees for any other exhausted allocation.
struct refusal {
  lua_State* L;
  lua_Alloc real;
  void* real_ud;
};
thread_local refusal pending_refusal;

void* refuse_once(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto* r = static_cast<refusal*>(ud);
  if (new_size == 0) return r->real(r->real_ud, block, old_size, new_size);
  lua_setallocf(r->L, r->real, r->real_ud);
  return nullptr;
}

[[noreturn]] void raise_memory_error(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != refuse_once) {
    refusal& r = pending_refusal;
    r.L = L;
    r.real = lua_getallocf(L, &r.real_ud);
    lua_setallocf(L, refuse_once, &r);
  }
  lua_newuserdata(L, 1);  // raises
  lua_pushliteral(L, "not enough memory");
  lua_error(L);
  __builtin_unreachable();
}

[[noreturn]] void raise(lua_State* L, outcome result, const cpp_failure& failure) {
  if (result == outcome::out_of_memory) raise_memory_error(L);
  luaL_error(L, "%s", failure.text);
  __builtin_unreachable();
}

// Owns the item that add_work is building, so that a Lua error raised while
// it is half built (memory running out in lua_tostring) leaks nothing: the
// holder is a Lua userdata whose __gc frees whatever item is still in it.
// One per call rather than one per state, because a __gc metamethod of the
// script's own may run during the copy and call add_work again.
struct item_holder {
  work_item* item;
};

char holder_metatable_key;

int free_held_item(lua_State* L) {
  auto* holder = static_cast<item_holder*>(lua_touserdata(L, 1));
  work_item* item = holder->item;
  holder->item = nullptr;
  free_work_item(item);
  return 0;
}

// Pushes a new, empty holder. May raise a Lua memory error; owns nothing yet.
item_holder* push_holder(lua_State* L) {
  auto* holder = static_cast<item_holder*>(lua_newuserdata(L, sizeof(item_holder)));
  holder->item = nullptr;
  lua_pushlightuserdata(L, &holder_metatable_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, free_held_item);
    lua_setfield(L, -2, "__gc");
    lua_pushlightuserdata(L, &holder_metatable_key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_setmetatable(L, -2);
  return holder;
}

// Hands the finished item to the sink; the item is the sink's from here on.
int hand_over(lua_State* L, work_item* item) {
  lua_settop(L, 0);
  cpp_failure failure;
  const outcome result = guarded([&] { work_sink(item); }, failure);
  if (result == outcome::failed) return luaL_error(L, "add_work: %s", failure.text);
  if (result != outcome::ok) raise(L, result, failure);
  return 0;
}

// The texts of one key and value, both zero-terminated, owned by the table
// being copied.
struct text_pair {
  const char* key;
  const char* value;
};
constexpr std::size_t max_remembered_pairs = 16;

// The copy of a small table of strings whose texts were remembered while it
// was validated. Sorting the texts first builds the entries in their final
// order at once. The texts are strings already, so nothing is converted:
// nothing in this copy allocates in Lua, no collection step or __gc
// metamethod can run, and Lua cannot raise before the item is handed over.
// The item needs no userdata holder; C++ failures free it here.
int add_remembered_pairs(lua_State* L, text_pair* texts, std::size_t pairs) {
  // Keys are compared as copied: up to their first zero byte, bytes unsigned.
  std::size_t key_length[max_remembered_pairs];
  for (std::size_t i = 0; i < pairs; ++i) key_length[i] = std::strlen(texts[i].key);
  const auto key = [&](std::size_t i) { return std::string_view(texts[i].key, key_length[i]); };
  // Stable insertion sort of the pairs by key, keeping traversal order among equal keys.
  for (std::size_t i = 1; i < pairs; ++i) {
    const text_pair moving = texts[i];
    const std::size_t moving_length = key_length[i];
    const std::string_view moving_key(moving.key, moving_length);
    std::size_t j = i;
    for (; j > 0 && moving_key < key(j - 1); --j) {
      texts[j] = texts[j - 1];
      key_length[j] = key_length[j - 1];
    }
    texts[j] = moving;
    key_length[j] = moving_length;
  }

  work_item* item = nullptr;
  cpp_failure failure;
  const outcome result = guarded(
      [&] {
        item = make_work_item();
        item->entries.reserve(pairs);
        for (std::size_t i = 0; i < pairs; ++i) {
          // Of equal keys the one that came later in traversal order wins.
          if (i + 1 < pairs && key(i + 1) == key(i)) continue;
          item->entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(texts[i].key, key_length[i]),
                                     std::forward_as_tuple(texts[i].value));
        }
      },
      failure);
  if (result != outcome::ok) {
    free_work_item(item);
    lua_settop(L, 0);
    raise(L, result, failure);
  }
  return hand_over(L, item);
}

}  // namespace

int add_work(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);

  // Validate the whole table before anything is created. While every pair
  // is a pair of strings, remember their texts: the table keeps them alive,
  // and a small table then needs no second traversal.
  std::size_t pairs = 0;
  bool only_strings = true;
  text_pair texts[max_remembered_pairs];
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    if (!lua_isstring(L, -2)) {
      lua_settop(L, 0);
      return luaL_argerror(L, 1, "table, that has string key expected");
    }
    if (!lua_isstring(L, -1)) {
      lua_settop(L, 0);
      return luaL_argerror(L, 1, "table, that has string value expected");
    }
    if (only_strings) {
      only_strings = lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING;
      if (only_strings && pairs < max_remembered_pairs) {
        // Strings: lua_tostring converts nothing and cannot raise.
        texts[pairs] = text_pair{lua_tostring(L, -2), lua_tostring(L, -1)};
      }
    }
    lua_pop(L, 1);
    ++pairs;
  }

  if (!work_sink) {
    lua_settop(L, 0);
    return luaL_error(L, "add_work: no work queue is available");
  }
  if (only_strings && pairs <= max_remembered_pairs) return add_remembered_pairs(L, texts, pairs);

  item_holder* holder = push_holder(L);
  cpp_failure failure;
  outcome result = guarded(
      [&] {
        holder->item = make_work_item();
        holder->item->entries.reserve(pairs);
      },
      failure);
  if (result != outcome::ok) raise(L, result, failure);

  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    // Convert a copy of the key: lua_next must go on from the key unchanged.
    lua_pushvalue(L, -2);
    const char* key = lua_tostring(L, -1);
    const char* value = lua_tostring(L, -2);
    if (key == nullptr || value == nullptr) {
      // Only a __gc metamethod run by a collection step during this pass
      // can have changed the table since it was validated.
      lua_settop(L, 0);
      return luaL_argerror(L, 1, key == nullptr ? "table, that has string key expected"
                                                : "table, that has string value expected");
    }
    // Both texts are zero-terminated: copying them cuts at the first zero byte.
    result = guarded([&] { holder->item->entries.emplace_back(key, value); }, failure);
    if (result != outcome::ok) raise(L, result, failure);
    lua_pop(L, 2);
  }
  result = guarded([&] { holder->item->normalize(); }, failure);
  if (result != outcome::ok) raise(L, result, failure);

  // From here the item belongs to the sink, whatever it does.
  work_item* item = holder->item;
  holder->item = nullptr;
  return hand_over(L, item);
}

std::atomic<std::uint64_t (*)()> queue_length_source{nullptr};

int queue_length(lua_State* L) {
  const auto source = queue_length_source.load(std::memory_order_acquire);
  std::uint64_t length = 0;
  cpp_failure failure;
  // A shared queue is asked over the network, which can fail.
  const outcome result = guarded([&] { length = source ? source() : 0; }, failure);
  if (result == outcome::failed) return luaL_error(L, "queue_length: %s", failure.text);
  if (result != outcome::ok) raise(L, result, failure);
  lua_pushnumber(L, static_cast<lua_Number>(length));
  return 1;
}

int ndebug(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  cpp_failure failure;
  // string_view over the zero-terminated text: cut at its first zero byte.
  const outcome result = guarded([&] { debug_log(std::string_view(text)); }, failure);
  if (result != outcome::ok) raise(L, result, failure);
  return 0;
}
