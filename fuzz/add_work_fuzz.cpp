// libFuzzer target: add_work on tables built from the input by C++ (no Lua
// source is ever made from the input).
//
// Each input builds one table in a fresh script state: keys and values of
// every Lua type, numbers whose texts collide, strings with zero bytes,
// nested tables, metatables, and garbage userdata whose __gc runs while
// add_work copies (some call add_work again, some change the table being
// copied). The input also picks the argument passed, a collector setting, an
// allocation budget after which Lua's allocations fail, and whether the sink
// refuses the item.
//
// The expected outcome is computed beside add_work from a raw traversal of
// the same table: either exactly one item with the entries below, or the
// documented argument error and nothing queued.
//   - keys and values are strings, or numbers as "%.14g" text;
//   - text stops at its first zero byte;
//   - of keys whose texts agree, the later pair in traversal order wins;
//   - entries are sorted by key, bytes unsigned.
// With an allocation budget, "not enough memory" with nothing queued is also
// accepted. When a __gc may change the table during the copy, only the
// invariants are checked: at most one item, well formed, none on an error.
#include <fuzzer/FuzzedDataProvider.h>
#include <lua.hpp>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "script/host_functions.h"
#include "script/script_state.h"
#include "script/work_item.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "add_work_fuzz: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// ---- The sink and what the __gc metamethods do ----

std::vector<entries> collected;
bool sink_refuses = false;

// Keeps a copy of the entries and gives the item back as the worker would,
// so that recycled items come out of make_work_item again.
void collecting_sink(work_item* item) {
  struct recycle {
    void operator()(work_item* item) const { free_work_item(item); }
  };
  std::unique_ptr<work_item, recycle> owned(item);  // a sink frees what it does not keep
  if (sink_refuses) throw std::runtime_error("queue closed");
  collected.push_back(owned->entries);
}

bool gc_actions = false;  // off while the state is closed
int gc_items = 0;         // items queued by add_work called from __gc

const entries gc_entries = {{"gc", "ran"}};

int queue_from_gc(lua_State* L) {
  lua_getglobal(L, "add_work");
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "ran");
  lua_setfield(L, -2, "gc");
  lua_call(L, 1, 0);
  return 0;
}

// __gc: calls add_work again, in the middle of the copy that triggered the collection.
int gc_reenter(lua_State* L) {
  if (!gc_actions) return 0;
  if (lua_cpcall(L, queue_from_gc, nullptr) == 0) {
    ++gc_items;
  } else {
    lua_pop(L, 1);
  }
  return 0;
}

int allocate_body(lua_State* L) {
  lua_pushfstring(L, "garbage %d", gc_items);
  return 0;
}

// __gc: only allocates, so that collections cascade. Each __gc here keeps its
// own errors to itself, so an error of the call is add_work's.
int gc_allocate(lua_State* L) {
  if (!gc_actions) return 0;
  if (lua_cpcall(L, allocate_body, nullptr) != 0) lua_pop(L, 1);
  return 0;
}

int mutate_body(lua_State* L) {
  const auto* how = static_cast<const int*>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, const_cast<int*>(how));
  lua_rawget(L, LUA_REGISTRYINDEX);  // the argument table
  switch (*how) {
    case 0:  // a new string pair
      lua_pushliteral(L, "added by gc");
      lua_pushliteral(L, "x");
      break;
    case 1:  // remove the first array slot
      lua_pushnumber(L, 1);
      lua_pushnil(L);
      break;
    case 2:  // a bad value
      lua_pushliteral(L, "zz");
      lua_pushboolean(L, 1);
      break;
    default:  // a bad key
      lua_newtable(L);
      lua_pushliteral(L, "v");
      break;
  }
  lua_rawset(L, -3);
  return 0;
}

int mutation_kind[4] = {0, 1, 2, 3};

// __gc: changes the table add_work is copying (upvalue 1: which change).
int gc_mutate(lua_State* L) {
  if (!gc_actions) return 0;
  auto* how = static_cast<int*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (lua_cpcall(L, mutate_body, how) != 0) lua_pop(L, 1);
  return 0;
}

int to_string_meta(lua_State* L) {
  lua_pushliteral(L, "from __tostring");
  return 1;
}

int index_meta(lua_State* L) {
  lua_pushliteral(L, "from __index");
  return 1;
}

int refuse_meta(lua_State* L) { return luaL_error(L, "metamethod called"); }

int plain_function(lua_State*) { return 0; }

// Calls add_work in this frame and notes that it came back. Lua may still
// fail after that, in the collection step that follows every call (a __gc
// short of memory): that error is not add_work's.
bool add_work_returned = false;

int call_add_work(lua_State* L) {
  const int results = add_work(L);
  add_work_returned = true;
  return results;
}

// ---- Allocation budget ----

struct allocation_budget {
  lua_Alloc real;
  void* real_ud;
  bool active;
  unsigned remaining;
};

// Refuses growth only: Lua 5.1 relies on shrinking and freeing never failing.
void* budget_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto* budget = static_cast<allocation_budget*>(ud);
  if (budget->active && new_size > old_size) {
    if (budget->remaining == 0) return nullptr;
    --budget->remaining;
  }
  return budget->real(budget->real_ud, block, old_size, new_size);
}

// ---- Building the table ----

class table_builder {
 public:
  table_builder(FuzzedDataProvider& in, lua_State* L) : in_(in), L_(L) {}

  bool table_may_change() const { return table_may_change_; }

  // Fills the table at absolute index t.
  void fill(int t) {
    for (int op = 0; op < 48 && in_.remaining_bytes() > 0; ++op) {
      switch (in_.ConsumeIntegralInRange(0, 11)) {
        case 0:
        case 1:
        case 2:
        case 3:
          set_pair(t, 2);
          break;
        case 4: {  // array part
          const int n = in_.ConsumeIntegralInRange(1, 24);
          for (int i = 1; i <= n; ++i) {
            push_value(2);
            lua_rawseti(L_, t, i);
          }
          break;
        }
        case 5:  // remove a key (maybe absent)
          push_key(1);
          lua_pushnil(L_);
          lua_rawset(L_, t);
          break;
        case 6:  // a dead key left in the hash part
          push_key(1);
          lua_pushvalue(L_, -1);
          push_value(1);
          lua_rawset(L_, t);
          lua_pushnil(L_);
          lua_rawset(L_, t);
          break;
        case 7:
        case 8:
          push_garbage(t);
          break;
        case 9:
          push_metatable();
          lua_setmetatable(L_, t);
          break;
        case 10:
          lua_gc(L_, LUA_GCSETPAUSE, in_.ConsumeIntegralInRange(0, 200));
          lua_gc(L_, LUA_GCSETSTEPMUL, in_.ConsumeIntegralInRange(1, 1000));
          break;
        default:
          lua_gc(L_, LUA_GCSTEP, in_.ConsumeIntegralInRange(0, 64));
          break;
      }
    }
  }

  // Pushes one value of any type; nil only when as_key is false.
  void push_any(int depth, bool as_key) {
    int kind = in_.ConsumeIntegralInRange(0, 15);
    if (kind == 15 && as_key) kind = 14;
    switch (kind) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        push_string();
        break;
      case 6: case 7: case 8: case 9: {
        double n = number();
        if (as_key && std::isnan(n)) n = 0;  // a NaN key is an error of rawset itself
        lua_pushnumber(L_, n);
        break;
      }
      case 10:
        lua_pushboolean(L_, in_.ConsumeBool());
        break;
      case 11:
        push_table(depth);
        break;
      case 12:
        if (in_.ConsumeBool()) {
          lua_pushcfunction(L_, plain_function);
        } else {
          lua_pushstring(L_, "upvalue");
          lua_pushcclosure(L_, plain_function, 1);
        }
        break;
      case 13:
        push_userdata();
        break;
      case 14:
        if (in_.ConsumeBool()) {
          lua_pushlightuserdata(L_, &collected);
        } else {
          lua_newthread(L_);
        }
        break;
      default:
        lua_pushnil(L_);
        break;
    }
  }

 private:
  void push_key(int depth) { push_any(depth, true); }
  void push_value(int depth) { push_any(depth, false); }

  void set_pair(int t, int depth) {
    push_key(depth);
    push_value(depth);
    lua_rawset(L_, t);
  }

  double number() {
    static const double pool[] = {
        0.0, -0.0, 1.0, 2.0, 3.0, -1.0, 0.5, 0.1, 0.3, 0.30000000000000004, 1.0 / 3, 2.5, 1e14, 1e15, 1e16,
        99999999999999.0, 999999999999999.0, 123456789012345.0, 123456789012346.0, 1e100, -1e-300,
        4.9e-324, DBL_MAX, DBL_MIN, -DBL_MAX, 9007199254740993.0, 18446744073709551616.0, INFINITY,
        -INFINITY, NAN, -NAN, 1e-5, 123456.789};
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return pool[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(pool) - 1)];
      case 1:
        return in_.ConsumeIntegralInRange(-3, 40);
      case 2: {
        const auto bits = in_.ConsumeIntegral<std::uint64_t>();
        double n;
        std::memcpy(&n, &bits, sizeof n);
        return n;
      }
      default:
        return in_.ConsumeFloatingPoint<double>();
    }
  }

  void push_string() {
    static const char* const pool[] = {"",   "1",     "1.0", "0",   "-0", "2",  "3",  "a",   "b",
                                       "A",  "ab",    "gc",  "ran", "1e+15", "inf", "nan", "0.1", "\xff",
                                       "\xc3\xa9", "0.33333333333333", "1e+14"};
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        lua_pushstring(L_, pool[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(pool) - 1)]);
        break;
      case 1: {  // a pooled text, a zero byte, and a tail that is cut away
        std::string text = pool[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(pool) - 1)];
        text.push_back('\0');
        text += in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange(0, 4));
        lua_pushlstring(L_, text.data(), text.size());
        break;
      }
      default: {
        const std::string text = in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange(0, 40));
        lua_pushlstring(L_, text.data(), text.size());
        break;
      }
    }
  }

  void push_table(int depth) {
    lua_newtable(L_);
    if (depth <= 0) return;
    const int t = lua_gettop(L_);
    const int pairs = in_.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < pairs; ++i) set_pair(t, depth - 1);
    if (in_.ConsumeBool()) {
      push_metatable();
      lua_setmetatable(L_, t);
    }
  }

  // A metatable with some of the metamethods a script could set; add_work
  // must use none of them.
  void push_metatable() {
    lua_newtable(L_);
    const int m = lua_gettop(L_);
    const auto fields = in_.ConsumeIntegral<std::uint8_t>();
    if (fields & 1) {  // __index as a table with string fields
      lua_newtable(L_);
      lua_pushliteral(L_, "inherited");
      lua_setfield(L_, -2, "a");
      lua_pushliteral(L_, "inherited");
      lua_setfield(L_, -2, "zz");
      lua_setfield(L_, m, "__index");
    }
    if (fields & 2) {
      lua_pushcfunction(L_, index_meta);
      lua_setfield(L_, m, "__index");
    }
    if (fields & 4) {
      lua_pushcfunction(L_, to_string_meta);
      lua_setfield(L_, m, "__tostring");
    }
    if (fields & 8) {
      lua_pushcfunction(L_, refuse_meta);
      lua_setfield(L_, m, "__newindex");
    }
    if (fields & 16) {
      lua_pushcfunction(L_, refuse_meta);
      lua_setfield(L_, m, "__len");
    }
    if (fields & 32) {
      lua_pushcfunction(L_, refuse_meta);
      lua_setfield(L_, m, "__concat");
    }
    if (fields & 64) {
      lua_pushcfunction(L_, gc_allocate);  // tables ignore __gc in Lua 5.1
      lua_setfield(L_, m, "__gc");
    }
    if (fields & 128) {
      lua_pushliteral(L_, "locked");
      lua_setfield(L_, m, "__metatable");
    }
  }

  void push_userdata() {
    lua_newuserdata(L_, in_.ConsumeIntegralInRange(0, 16));
    if (in_.ConsumeBool()) {
      push_metatable();
      lua_setmetatable(L_, -2);
    }
  }

  // An unreachable userdata whose __gc runs at some later collection, maybe
  // while add_work is copying.
  void push_garbage(int t) {
    lua_newuserdata(L_, 8);
    lua_newtable(L_);
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        lua_pushcfunction(L_, gc_allocate);
        break;
      case 1:
      case 2:
        lua_pushcfunction(L_, gc_reenter);
        break;
      default: {
        int* how = &mutation_kind[in_.ConsumeIntegralInRange(0, 3)];
        lua_pushlightuserdata(L_, how);
        lua_pushvalue(L_, t);
        lua_rawset(L_, LUA_REGISTRYINDEX);
        lua_pushlightuserdata(L_, how);
        lua_pushcclosure(L_, gc_mutate, 1);
        table_may_change_ = true;
        break;
      }
    }
    lua_setfield(L_, -2, "__gc");
    lua_setmetatable(L_, -2);
    lua_pop(L_, 1);
  }

  FuzzedDataProvider& in_;
  lua_State* L_;
  bool table_may_change_ = false;
};

// ---- The expected outcome ----

std::string number_text(lua_Number n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.14g", n);
  return buffer;
}

// Text of a string or number at index, cut at its first zero byte. Strings
// are read without conversion; numbers are formatted here, not by Lua.
std::string text_at(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TNUMBER) return number_text(lua_tonumber(L, index));
  std::size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  const void* zero = std::memchr(text, '\0', length);
  return std::string(text, zero ? static_cast<const char*>(zero) - text : length);
}

bool is_text(lua_State* L, int index) {
  const int type = lua_type(L, index);
  return type == LUA_TSTRING || type == LUA_TNUMBER;
}

struct expectation {
  const char* error = nullptr;  // the argument error's text, or nullptr
  entries item;
};

expectation expect_for_table(lua_State* L, int t) {
  expectation result;
  std::map<std::string, std::string> item;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    if (!is_text(L, -2)) {
      result.error = "table, that has string key expected";
      lua_pop(L, 2);
      return result;
    }
    if (!is_text(L, -1)) {
      result.error = "table, that has string value expected";
      lua_pop(L, 2);
      return result;
    }
    item[text_at(L, -2)] = text_at(L, -1);  // later pairs win
    lua_pop(L, 1);
  }
  result.item.assign(item.begin(), item.end());  // std::string orders bytes unsigned
  return result;
}

// A raw picture of the table, to see that add_work changed nothing.
using slot = std::tuple<int, std::string, const void*, double, int>;

slot describe(lua_State* L, int index) {
  const int type = lua_type(L, index);
  switch (type) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      return {type, std::string(text, length), nullptr, 0, 0};
    }
    case LUA_TNUMBER: {
      const double n = lua_tonumber(L, index);
      std::uint64_t bits;
      std::memcpy(&bits, &n, sizeof bits);
      return {type, std::to_string(bits), nullptr, 0, 0};
    }
    case LUA_TBOOLEAN:
      return {type, {}, nullptr, 0, lua_toboolean(L, index)};
    default:
      return {type, {}, lua_topointer(L, index), 0, 0};
  }
}

std::vector<std::pair<slot, slot>> snapshot(lua_State* L, int t) {
  std::vector<std::pair<slot, slot>> pairs;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    pairs.emplace_back(describe(L, -2), describe(L, -1));
    lua_pop(L, 1);
  }
  if (lua_getmetatable(L, t)) {
    pairs.emplace_back(describe(L, -1), slot{});
    lua_pop(L, 1);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

bool well_formed(const entries& item) {
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (item[i].first.find('\0') != std::string::npos || item[i].second.find('\0') != std::string::npos) return false;
    if (i > 0 && !(item[i - 1].first < item[i].first)) return false;
  }
  return true;
}

// ---- The run ----

std::string script_path;

void remove_script() { std::remove(script_path.c_str()); }

const std::string& empty_script() {
  if (script_path.empty()) {
    char pattern[] = "/tmp/qm-add-work-fuzz-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) fail("mkstemp failed");
    close(fd);
    script_path = pattern;
    std::atexit(remove_script);
  }
  return script_path;
}

std::string error_text(lua_State* L) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return text ? std::string(text, length) : std::string("(not a string)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto mode = in.ConsumeIntegral<std::uint16_t>();
  const int argument_kind = (mode & 0xf) < 9 ? 0 : (mode & 0xf) - 8;  // 0: the table
  const bool extra_arguments = mode & 0x10;
  const bool with_budget = mode & 0x20;
  sink_refuses = (mode & 0x1c0) == 0x1c0;
  const unsigned budget = mode >> 9;

  collected.clear();
  gc_items = 0;
  work_sink = collecting_sink;

  auto state = std::make_unique<script_state>(empty_script());
  lua_State* L = state->L;
  check(lua_gettop(L) == 0, "a new state has values on its stack");
  gc_actions = true;
  if (const auto pause = in.ConsumeIntegral<std::uint8_t>(); pause < 100) {
    lua_gc(L, LUA_GCSETPAUSE, pause);  // collect all the time: __gc runs inside add_work
  }

  lua_newtable(L);
  const int t = lua_gettop(L);
  table_builder builder(in, L);
  builder.fill(t);
  check(lua_gettop(L) == t, "the builder left values on the stack");

  const bool strong = !builder.table_may_change();
  const auto before = snapshot(L, t);
  expectation expected;
  if (argument_kind == 0) {
    expected = expect_for_table(L, t);
  } else {
    static const char* const type_errors[] = {"table expected, got no value", "table expected, got nil",
                                              "table expected, got boolean",  "table expected, got number",
                                              "table expected, got string",   "table expected, got function",
                                              "table expected, got userdata"};
    expected.error = type_errors[argument_kind - 1];
  }

  lua_getglobal(L, "add_work");
  check(lua_tocfunction(L, -1) == add_work, "the state has another add_work");
  lua_pop(L, 1);
  lua_pushcfunction(L, call_add_work);
  add_work_returned = false;
  int arguments = 1;
  switch (argument_kind) {
    case 0: lua_pushvalue(L, t); break;
    case 1: arguments = 0; break;
    case 2: lua_pushnil(L); break;
    case 3: lua_pushboolean(L, 1); break;
    case 4: lua_pushnumber(L, 1); break;
    case 5: lua_pushliteral(L, "{a = 1}"); break;
    case 6: lua_pushcfunction(L, plain_function); break;
    default: lua_newuserdata(L, 4); break;
  }
  if (extra_arguments && arguments == 1) {
    builder.push_any(1, false);
    lua_pushliteral(L, "further");
    arguments += 2;
  }
  const int items_before = gc_items;
  check(collected.size() == static_cast<std::size_t>(items_before), "items from __gc not counted");

  allocation_budget limit{nullptr, nullptr, false, budget};
  limit.real = lua_getallocf(L, &limit.real_ud);
  if (with_budget) {
    lua_setallocf(L, budget_alloc, &limit);
    limit.active = true;
  }
  const int status = lua_pcall(L, arguments, 0, 0);
  limit.active = false;
  if (with_budget) {
    void* ud = nullptr;
    check(lua_getallocf(L, &ud) == budget_alloc && ud == &limit, "add_work left another allocator behind");
    lua_setallocf(L, limit.real, limit.real_ud);
  }

  check(lua_gettop(L) == t + (status == 0 ? 0 : 1), "the caller's stack changed");
  const std::string message = status == 0 ? std::string() : error_text(L);

  // Sort the items from __gc out of the collected ones.
  std::vector<entries> outer;
  std::size_t from_gc = 0;
  for (auto& item : collected) {
    check(well_formed(item), "an item with unsorted, repeated or zero-holding keys");
    if (item == gc_entries && from_gc < static_cast<std::size_t>(gc_items)) {
      ++from_gc;
    } else {
      outer.push_back(std::move(item));
    }
  }
  check(from_gc == static_cast<std::size_t>(gc_items), "an add_work from __gc reported success but queued nothing");

  if (status == LUA_ERRMEM) {
    check(with_budget, "out of memory without a budget");
    check(message == "not enough memory", "memory error with another message");
  }
  if (add_work_returned) {
    check(status == 0 || status == LUA_ERRMEM, "an error after add_work returned");
    check(!sink_refuses, "add_work returned although the sink refused");
    check(outer.size() == 1, "add_work returned without queueing exactly one item");
    if (strong) {
      check(!expected.error, "no error for a bad argument");
      check(outer[0] == expected.item, "the item differs from the table");
    }
  } else {
    check(status == LUA_ERRRUN || status == LUA_ERRMEM, "add_work neither returned nor raised an error");
    check(outer.empty(), "an item queued by a call that raised an error");
    if (status == LUA_ERRRUN && strong) {
      if (expected.error) {
        check(message == std::string("bad argument #1 to '?' (") + expected.error + ")", "wrong argument error");
      } else {
        check(sink_refuses && message == "add_work: queue closed", "an error for a good table");
      }
    }
  }
  if (strong) check(snapshot(L, t) == before, "add_work changed the caller's table");

  gc_actions = false;
  state.reset();
  work_sink = nullptr;
  collected.clear();
  return 0;
}
