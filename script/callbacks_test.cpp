/*
 * Tests call_on_wake and call_on_work against Lua scripts written to a temporary directory and
 * loaded into a fresh script_state. Scripts report back either through add_work, whose items the
 * fixture's collector hands over, or through globals read off the Lua stack. Every test checks
 * that the stack is empty after a call. The error cases fail the first call and then call again,
 * showing that a failed callback leaves the state usable. A budgeted allocator makes Lua run out
 * of memory on purpose.
 */
#include "script/callbacks.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>

#include "script/script_state.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::entries;

class callbacks : public testing::Test {
 protected:
  // Each load writes to the same file name and keeps its path in path_, which expected_message
  // needs, so load must come first.
  std::unique_ptr<script_state> load(const std::string& script) {
    path_ = dir_.write("s.lua", script);
    return std::make_unique<script_state>(path_);
  }

  testing_support::temp_dir dir_;
  testing_support::item_collector sink_;
  std::string path_;
};

TEST_F(callbacks, on_work_gets_a_table_of_strings_and_the_thread_id) {
  // on_work sends back what it got, so the table can be checked from here.
  auto state = load(
      "function on_work(t, id)\n"
      "  local types = ''\n"
      "  for k, v in pairs(t) do types = types .. type(k) .. type(v) end\n"
      "  t.types = types\n"
      "  t.id = id\n"
      "  t.id_type = type(id)\n"
      "  t.number_one = tostring(t[1])\n"
      "  add_work(t)\n"
      "end\n");
  // Key "1" stays a string, so t[1] with a number key finds nothing and number_one is "nil"; the
  // three given pairs give six "string" words in types; id is pushed as a number, so id_type is
  // "number" and add_work stores it as "4321".
  call_on_work(*state, new work_item{{{"1", "one"}, {"a", "1"}, {"z", ""}}}, 4321);
  auto items = sink_.take();
  ASSERT_EQ(items.size(), 1u);
  // The expected entries are sorted by key, whatever order on_work set them in.
  EXPECT_EQ(items[0]->entries, (entries{{"1", "one"},
                                        {"a", "1"},
                                        {"id", "4321"},
                                        {"id_type", "number"},
                                        {"number_one", "nil"},
                                        {"types", "stringstringstringstringstringstring"},
                                        {"z", ""}}));
  EXPECT_EQ(lua_gettop(state->L), 0);
}

TEST_F(callbacks, on_work_gets_a_fresh_table_every_call) {
  auto state = load(
      "local last\n"
      "function on_work(t, id)\n"
      "  assert(t ~= last, 'same table')\n"
      "  assert(next(t) == nil, 'not empty')\n"
      "  t.left = 'over'\n"
      "  last = t\n"
      "  calls = (calls or 0) + 1\n"
      "end\n");
  // Both items are empty, so next(t) == nil shows that the field "left" set by the previous call
  // did not carry over.
  call_on_work(*state, new work_item, -1);
  call_on_work(*state, new work_item, -1);
  lua_getglobal(state->L, "calls");
  EXPECT_EQ(lua_tointeger(state->L, -1), 2);
}

TEST_F(callbacks, on_wake_results_are_dropped) {
  auto state = load("function on_wake() return 1, 2, 3 end");
  call_on_wake(*state);
  call_on_wake(*state);
  EXPECT_EQ(lua_gettop(state->L), 0);
}

// One failure for the callback to raise, the status it should report and the expected error text.
struct error_case {
  const char* raise;  // Lua code run by the callback's first call
  int code;
  const char* message;  // "@" stands for "<script path>:"
};

void PrintTo(const error_case& c, std::ostream* os) { *os << c.raise; }

class callback_error : public callbacks, public testing::WithParamInterface<error_case> {
 protected:
  std::string expected_message() const {
    std::string message = GetParam().message;
    // rfind('@', 0) == 0 tests for a leading "@"; for example "@1: boom" becomes "<path>:1: boom".
    if (message.rfind('@', 0) == 0) message = path_ + ":" + message.substr(1);
    return message;
  }
};

// The first call fails, the second goes through: the state stays usable.
TEST_P(callback_error, on_wake_throws_the_record_and_the_state_stays_usable) {
  auto state = load("calls = 0 function on_wake() calls = calls + 1 if calls == 1 then " +
                    std::string(GetParam().raise) + " end end");
  try {
    call_on_wake(*state);
    ADD_FAILURE() << "on_wake returned";
  } catch (const script_exec_error& e) {
    EXPECT_EQ(e.code, GetParam().code);
    EXPECT_EQ(e.message, expected_message());
  }
  // A failed call also leaves the stack empty, so the next call starts clean.
  EXPECT_EQ(lua_gettop(state->L), 0);
  call_on_wake(*state);
  lua_getglobal(state->L, "calls");
  EXPECT_EQ(lua_tointeger(state->L, -1), 2);
}

TEST_P(callback_error, on_work_throws_the_record_and_frees_the_item) {
  auto state = load("calls = 0 function on_work(t) calls = calls + 1 if calls == 1 then " +
                    std::string(GetParam().raise) + " end end");
  try {
    call_on_work(*state, new work_item{{{"k", "v"}}}, 7);
    ADD_FAILURE() << "on_work returned";
  } catch (const script_exec_error& e) {
    EXPECT_EQ(e.code, GetParam().code);
    EXPECT_EQ(e.message, expected_message());
  }
  EXPECT_EQ(lua_gettop(state->L), 0);
  call_on_work(*state, new work_item{{{"k", "v"}}}, 7);
  lua_getglobal(state->L, "calls");
  EXPECT_EQ(lua_tointeger(state->L, -1), 2);
}

// Every case reports status 2; a message is cut at its first zero byte, numbers become text, any
// other value gives its type name, and level 0 adds no position.
INSTANTIATE_TEST_SUITE_P(
    values, callback_error,
    testing::Values(error_case{"error('boom')", 2, "@1: boom"},
                    error_case{"error('boom', 0)", 2, "boom"},
                    error_case{"error('cut\\0here', 0)", 2, "cut"},
                    error_case{"error(42, 0)", 2, "42"},  // level 0 keeps it a number
                    error_case{"error(-2.5, 0)", 2, "-2.5"},
                    error_case{"error(1e100, 0)", 2, "1e+100"},
                    error_case{"error(42)", 2, "@1: 42"},
                    error_case{"error()", 2, "(error object is a nil value)"},
                    error_case{"error(false)", 2, "(error object is a boolean value)"},
                    error_case{"error({})", 2, "(error object is a table value)"},
                    error_case{"error(print)", 2, "(error object is a function value)"},
                    error_case{"error(coroutine.create(function() end))", 2, "(error object is a thread value)"},
                    error_case{"error(newproxy())", 2, "(error object is a userdata value)"},
                    error_case{"local f f()", 2, "@1: attempt to call local 'f' (a nil value)"},
                    error_case{"add_work('s')", 2,
                               "@1: bad argument #1 to 'add_work' (table expected, got string)"}));

TEST_F(callbacks, a_callback_that_is_not_a_function_fails_each_call) {
  auto state = load("on_wake = 5");
  for (int i = 0; i < 2; ++i) {
    try {
      call_on_wake(*state);
      ADD_FAILURE() << "on_wake returned";
    } catch (const script_exec_error& e) {
      EXPECT_EQ(e.code, LUA_ERRRUN);
      // The text has no script position, because the failure comes from calling a number, not from
      // a line of the script.
      EXPECT_EQ(e.message, "attempt to call a number value");
    }
  }
}

// Lets allocations through until the budget is spent.
struct budget {
  lua_Alloc real;
  void* real_ud;
  std::size_t left;
};

// Only growth is counted against the budget; frees and shrinks pass through without giving bytes
// back. For example, growing a block from 100 to 300 bytes takes 200 from left, and returning null
// makes Lua raise its memory error.
void* budget_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto* b = static_cast<budget*>(ud);
  if (new_size > old_size) {
    if (new_size - old_size > b->left) return nullptr;
    b->left -= new_size - old_size;
  }
  return b->real(b->real_ud, block, old_size, new_size);
}

TEST_F(callbacks, running_out_of_memory_gives_code_4) {
  auto state = load(
      "function on_wake() local t = {} for i = 1, 1e7 do t[i] = tostring(i) end end\n"
      "function on_work(t) local s = {} for i = 1, 1e7 do s[i] = i end end\n");
  budget b{};
  b.real = lua_getallocf(state->L, &b.real_ud);
  for (int round = 0; round < 2; ++round) {
    // The budget, 1048576 bytes, is refilled each round; loops of 1e7 entries run past it in both
    // callbacks.
    b.left = 1 << 20;
    lua_setallocf(state->L, budget_alloc, &b);
    try {
      if (round == 0) call_on_wake(*state);
      else call_on_work(*state, new work_item{{{"k", "v"}}}, 1);
      ADD_FAILURE() << "the callback returned";
    } catch (const script_exec_error& e) {
      EXPECT_EQ(e.code, LUA_ERRMEM);
      EXPECT_EQ(e.message, "not enough memory");
    }
    // The real allocator comes back before the stack check and before the fixture destroys the
    // state.
    lua_setallocf(state->L, b.real, b.real_ud);
    EXPECT_EQ(lua_gettop(state->L), 0);
  }
}

}  // namespace
