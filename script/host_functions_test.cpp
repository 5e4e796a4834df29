#include "script/host_functions.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "platform/thread_id.h"
#include "script/callbacks.h"
#include "script/script_state.h"
#include "tests/support/items.h"
#include "tests/support/debug_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace {

using testing_support::entries;

// Runs body as on_wake of a fresh state, with the whole script on line 1.
class host_functions : public testing::Test {
 protected:
  std::optional<script_exec_error> wake(const std::string& body) {
    path_ = dir_.write("s.lua", "function on_wake() " + body + " end");
    state_ = std::make_unique<script_state>(path_);
    std::optional<script_exec_error> failure;
    try {
      call_on_wake(*state_);
    } catch (const script_exec_error& e) {
      failure = e;
      EXPECT_EQ(lua_gettop(state_->L), 0);
    }
    return failure;
  }
  // The message Lua gives a host function's error raised on line 1.
  std::string at_line_1(const std::string& text) const { return path_ + ":1: " + text; }

  testing_support::temp_dir dir_;
  std::string path_;
  std::unique_ptr<script_state> state_;  // the state of the last wake
};

class host_functions_with_sink : public host_functions {
 protected:
  // Items that add_work handed over are read back with sink_.take(); tests on the plain fixture
  // have no sink_.
  testing_support::item_collector sink_;
};

// A table constructor as the script writes it and the entries, sorted by key, that add_work must
// give for it.
struct copy_case {
  const char* table;
  entries expected;
};

class add_work_copies : public host_functions_with_sink,
                        public testing::WithParamInterface<copy_case> {};

TEST_P(add_work_copies, table_into_sorted_text_entries) {
  const auto failure = wake("add_work(" + std::string(GetParam().table) + ")");
  ASSERT_FALSE(failure) << failure->message;
  auto items = sink_.take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->entries, GetParam().expected);
}

// Numbers print with 14 significant digits: 1e15 as "1e+15", 1/3 as "0.33333333333333", and -0
// keeps its sign. A zero byte cuts keys and values, and __index pairs are not copied. Keys sort
// bytewise, "A" < "a" < "ab" < "b" < "é", and extra arguments are ignored.
INSTANTIATE_TEST_SUITE_P(
    tables, add_work_copies,
    testing::Values(
        copy_case{"{}", {}},
        copy_case{"{a = 1, b = 'x'}", {{"a", "1"}, {"b", "x"}}},
        copy_case{"{'p', 'q'}", {{"1", "p"}, {"2", "q"}}},
        copy_case{"{a = 2.5, [3] = 1e15, [0.1] = -0, b = 1/3, c = -7}",
                  {{"0.1", "-0"}, {"3", "1e+15"}, {"a", "2.5"}, {"b", "0.33333333333333"}, {"c", "-7"}}},
        copy_case{"{[''] = '', [' '] = 'space'}", {{"", ""}, {" ", "space"}}},
        copy_case{"{['k\\0tail'] = 'v\\0tail', ['\\0'] = 'z'}", {{"", "z"}, {"k", "v"}}},
        copy_case{"setmetatable({a = 'own'}, {__index = {b = 'inherited'}})", {{"a", "own"}}},
        copy_case{"{b = '1', a = '2', ab = '3', ['\\195\\169'] = '4', A = '5'}",
                  {{"A", "5"}, {"a", "2"}, {"ab", "3"}, {"b", "1"}, {"\xc3\xa9", "4"}}},
        copy_case{"{a = 'x'}, 'further', 'arguments'", {{"a", "x"}}}));

// Small tables of strings only are copied from the texts met while
// validating, larger ones by the general copy: both must give the same
// sorted entries, cut at zero bytes, later pair winning.
TEST_F(host_functions_with_sink, string_tables_small_and_large_copy_alike) {
  for (int size : {1, 14, 15, 40}) {  // plus two z keys: 16 pairs is the largest small table
    SCOPED_TRACE(size);
    // Keys k1 to k<size> plus two keys that both cut to "z" make size + 2 pairs. For size 14 that
    // is 16, which still takes the copy of remembered texts; for size 15 it is 17, which takes the
    // second traversal. Every value ends in "\0cut" and must arrive cut to v<i>.
    const auto failure = wake(
        "local t = {} for i = " + std::to_string(size) + ", 1, -1 do t['k' .. i] = 'v' .. i .. '\\0cut' end"
        " t['z\\0a'] = 'one' t['z\\0b'] = 'two'"
        " for k, v in next, t do if k:sub(1, 1) == 'z' then expected = v end end add_work(t)");
    ASSERT_FALSE(failure) << failure->message;
    // expected holds the value of the z pair that next visits last, the one add_work must keep.
    lua_getglobal(state_->L, "expected");
    const std::string later = lua_tostring(state_->L, -1);
    std::map<std::string, std::string> want{{"z", later.substr(0, 3)}};
    for (int i = 1; i <= size; ++i) want["k" + std::to_string(i)] = "v" + std::to_string(i);
    auto items = sink_.take();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->entries, (entries(want.begin(), want.end())));
  }
}

// Keys whose texts agree keep the value of the pair that comes later in
// traversal order; the script computes that order with next, which walks the
// table exactly as add_work does.
TEST_F(host_functions_with_sink, colliding_keys_keep_the_later_pair) {
  // Keys collide in three ways: number 1 against string "1", a zero byte cutting 'a\0x' and 'a\0y'
  // to "a", and 1e15 + 1 rounding to the same 14 digits as 1e15.
  const char* tables[] = {
      "{[1] = 'number', ['1'] = 'string'}",
      "{['1'] = 'string', [1] = 'number'}",
      "{'list', ['1'] = 'string'}",
      "{['a\\0x'] = 'first', ['a\\0y'] = 'second', a = 'third'}",
      "{[1e15] = 'p', [1e15 + 1] = 'q'}",  // both print as 1e+15
  };
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    const auto failure = wake("local t = " + std::string(table) +
                              " for k, v in next, t do expected = v end add_work(t)");
    ASSERT_FALSE(failure) << failure->message;
    auto items = sink_.take();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0]->entries.size(), 1u);
    lua_getglobal(state_->L, "expected");
    EXPECT_STREQ(items[0]->entries[0].second.c_str(), lua_tostring(state_->L, -1));
  }
}

TEST_F(host_functions_with_sink, leaves_the_callers_table_unchanged) {
  // Numbers force the general copy, which must convert stack copies. Afterwards the values and the
  // first key are still numbers and no "1" key exists.
  const auto failure = wake(
      "local t = {1.5, x = 2} add_work(t)"
      " for k, v in pairs(t) do assert(type(v) == 'number', 'value') end"
      " assert(type(next(t)) == 'number', 'key')"
      " assert(rawget(t, 1) == 1.5 and rawget(t, '1') == nil and t.x == 2, 'contents')");
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(sink_.take().size(), 1u);
}

// A __gc metamethod that the collector runs while add_work converts numbers
// calls add_work again: both calls must still queue whole items of their own.
TEST_F(host_functions_with_sink, add_work_reentered_from_a_gc_metamethod) {
  // setstepmul 10000 makes allocations run large collection steps, so converting the 300
  // fractional keys lets the collector finalize the 200 dropped proxies inside add_work. Each
  // finalizer counts itself, counts again when add_work is below it, and queues its own item.
  path_ = dir_.write("s.lua",
                     "collectgarbage('setstepmul', 10000)\n"
                     "ran, inside = 0, 0\n"
                     "t = {} for i = 1, 300 do t[i + 0.5] = i end\n"
                     "local function garbage()\n"
                     "  getmetatable(newproxy(true)).__gc = function()\n"
                     "    ran = ran + 1\n"
                     "    if debug.getinfo(2, 'f').func == add_work then inside = inside + 1 end\n"
                     "    add_work{from = 'gc'}\n"
                     "  end\n"
                     "end\n"
                     "function on_wake() for i = 1, 200 do garbage() end add_work(t) end\n");
  state_ = std::make_unique<script_state>(path_);
  call_on_wake(*state_);
  lua_getglobal(state_->L, "ran");
  lua_getglobal(state_->L, "inside");
  const auto ran = lua_tointeger(state_->L, -2);
  // inside > 0 shows the re-entry really took place, which the checks below depend on.
  EXPECT_GT(lua_tointeger(state_->L, -1), 0) << "no metamethod ran inside add_work";

  int from_gc = 0, whole = 0;
  for (const auto& item : sink_.take()) {
    if (item->entries == entries{{"from", "gc"}}) ++from_gc;
    else if (item->entries.size() == 300) ++whole;
    else ADD_FAILURE() << "an item of " << item->entries.size() << " entries";
  }
  // There must be one item per finalizer that ran, and the outer table must still arrive once with
  // all 300 entries, not mixed with an inner call's item.
  EXPECT_EQ(from_gc, ran);
  EXPECT_EQ(whole, 1);
}

// Only a __gc metamethod can change the table between the two passes; the
// copy then meets a value that is not text and fails like the check would.
TEST_F(host_functions_with_sink, a_table_spoiled_during_the_copy_is_rejected) {
  // The first finalizer to run inside add_work, after validation, sets every value of t to false.
  // The copy then meets false and must raise the value error with nothing queued.
  const auto failure = wake(
      "collectgarbage('setstepmul', 10000) spoiled = false"
      " t = {} for i = 1, 300 do t[i + 0.5] = i end"
      " for i = 1, 200 do getmetatable(newproxy(true)).__gc = function()"
      "   if not spoiled and debug.getinfo(2, 'f').func == add_work then"
      "     spoiled = true for k in pairs(t) do t[k] = false end end end end"
      " add_work(t)");
  lua_getglobal(state_->L, "spoiled");
  ASSERT_TRUE(lua_toboolean(state_->L, -1)) << "no metamethod ran inside add_work";
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message,
            at_line_1("bad argument #1 to 'add_work' (table, that has string value expected)"));
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(host_functions_with_sink, each_call_queues_its_own_item) {
  // Each item is copied at its call: setting t.n = 2 afterwards leaves the first item at "1", and
  // an empty table still queues an empty item.
  const auto failure = wake("local t = {n = 1} add_work(t) t.n = 2 add_work(t) add_work{}");
  ASSERT_FALSE(failure) << failure->message;
  auto items = sink_.take();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->entries, (entries{{"n", "1"}}));
  EXPECT_EQ(items[1]->entries, (entries{{"n", "2"}}));
  EXPECT_TRUE(items[2]->entries.empty());
}

struct error_case {
  const char* call;
  const char* text;
};

void PrintTo(const error_case& c, std::ostream* os) { *os << c.call; }
void PrintTo(const copy_case& c, std::ostream* os) { *os << c.table; }

class add_work_rejects : public host_functions_with_sink,
                         public testing::WithParamInterface<error_case> {};

TEST_P(add_work_rejects, with_an_argument_error_and_queues_nothing) {
  const auto failure = wake(GetParam().call);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, LUA_ERRRUN);
  EXPECT_EQ(failure->message, at_line_1(GetParam().text));
  EXPECT_TRUE(sink_.take().empty());
}

constexpr const char* not_a_table_string = "bad argument #1 to 'add_work' (table expected, got string)";
constexpr const char* bad_key = "bad argument #1 to 'add_work' (table, that has string key expected)";
constexpr const char* bad_value = "bad argument #1 to 'add_work' (table, that has string value expected)";

// Messages come from luaL_checktype and luaL_argerror, and a missing argument and nil are told
// apart. A bad pair after good ones is still caught, because the whole table is validated before
// anything is queued.
INSTANTIATE_TEST_SUITE_P(
    arguments, add_work_rejects,
    testing::Values(error_case{"add_work('s')", not_a_table_string},
                    error_case{"add_work()", "bad argument #1 to 'add_work' (table expected, got no value)"},
                    error_case{"add_work(nil, {})", "bad argument #1 to 'add_work' (table expected, got nil)"},
                    error_case{"add_work{[true] = 'x'}", bad_key},
                    error_case{"add_work{[{}] = 'x'}", bad_key},
                    error_case{"add_work{[true] = true}", bad_key},  // key is tested first
                    error_case{"add_work{[{}] = print}", bad_key},
                    error_case{"add_work{a = true}", bad_value},
                    error_case{"add_work{a = {}}", bad_value},
                    error_case{"add_work{a = print}", bad_value},
                    error_case{"add_work{'x', 'y', false}", bad_value},  // good pairs first
                    error_case{"add_work{'x', 'y', [print] = 1}", bad_key}));

// Without a sink add_work raises a plain Lua error, but only after checking its argument, so a
// non-table still gets the argument error.
TEST_F(host_functions, add_work_without_a_sink_raises_a_lua_error) {
  ASSERT_FALSE(work_sink);
  const auto failure = wake("add_work{a = 1}");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, LUA_ERRRUN);
  EXPECT_EQ(failure->message, at_line_1("add_work: no work queue is available"));

  // The table is still checked first.
  const auto bad = wake("add_work('s')");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message, at_line_1(not_a_table_string));
}

TEST_F(host_functions, a_throwing_sink_becomes_a_lua_error) {
  // The sink owns the item whatever it does; these free it and then throw.
  struct reset_sink {
    // Clears work_sink on every exit, including an early return from a failed ASSERT, so later
    // tests run without this sink.
    ~reset_sink() { work_sink = nullptr; }
  } reset;

  work_sink = [](work_item* item) {
    delete item;
    throw std::runtime_error("queue closed");
  };
  // The call under pcall shows the error can be caught and the script goes on. The second call
  // ends on_wake with the sink's text after "add_work: ".
  auto failure = wake("pcall(add_work, {a = 1}) add_work{a = 1}");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, LUA_ERRRUN);
  EXPECT_EQ(failure->message, at_line_1("add_work: queue closed"));

  work_sink = [](work_item* item) {
    delete item;
    throw std::bad_alloc();
  };
  // std::bad_alloc becomes Lua's own memory error: code LUA_ERRMEM and the bare "not enough
  // memory", with no path or line.
  failure = wake("add_work{a = 1}");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, LUA_ERRMEM);
  EXPECT_EQ(failure->message, "not enough memory");
}

TEST_F(host_functions_with_sink, threads_in_their_own_states_each_queue_their_own_items) {
  constexpr int threads = 4, calls = 300;
  // n counts each state's own on_wake calls and state names the state, so every item shows where
  // it came from.
  path_ = dir_.write("s.lua",
                     "local n = 0 function on_wake() n = n + 1 add_work{state = state, n = n} end");
  std::vector<std::unique_ptr<script_state>> states;
  for (int i = 0; i < threads; ++i) {
    states.push_back(std::make_unique<script_state>(path_));
    lua_pushinteger(states.back()->L, i);
    lua_setglobal(states.back()->L, "state");
  }
  testing_support::start_gate start(threads);
  std::vector<std::thread> runners;
  for (auto& state : states) {
    // Each thread calls on_wake only on its own state and waits at start before its first call.
    runners.emplace_back([&start, s = state.get()] {
      start.arrive_and_wait();
      for (int c = 0; c < calls; ++c) call_on_wake(*s);
    });
  }
  for (auto& runner : runners) runner.join();

  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& item : sink_.take()) {
    // Entries are sorted by key, so "n" comes before "state".
    ASSERT_EQ(item->entries.size(), 2u);
    ASSERT_EQ(item->entries[0].first, "n");
    ASSERT_EQ(item->entries[1].first, "state");
    // A pair seen twice would mean an item queued twice.
    EXPECT_TRUE(seen.emplace(item->entries[1].second, item->entries[0].second).second);
  }
  // 4 × 300 = 1200 distinct pairs, with every state reaching both n = 1 and n = 300, mean no item
  // was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * calls));
  for (int i = 0; i < threads; ++i) {
    EXPECT_TRUE(seen.count({std::to_string(i), "1"}));
    EXPECT_TRUE(seen.count({std::to_string(i), std::to_string(calls)}));
  }
}

class ndebug_writes : public host_functions,
                      public testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(ndebug_writes, the_text_with_the_thread_prefix) {
  testing_support::debug_capture capture;
  const auto failure = wake(GetParam().first);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(capture.finish(),
            testing_support::lines{"[" + std::to_string(platform::current_thread_id()) + "] " + GetParam().second + "\n"});
}

// 2^53 = 9007199254740992 prints with 14 significant digits as 9.007199254741e+15. A zero byte
// cuts the text, format characters and line feeds pass through unchanged, and a second argument is
// ignored.
INSTANTIATE_TEST_SUITE_P(texts, ndebug_writes,
                         testing::Values(std::pair{"ndebug(42)", "42"}, std::pair{"ndebug(-2.5)", "-2.5"},
                                         std::pair{"ndebug(2^53)", "9.007199254741e+15"},
                                         std::pair{"ndebug('hello')", "hello"}, std::pair{"ndebug('')", ""},
                                         std::pair{"ndebug('a\\0b')", "a"},
                                         std::pair{"ndebug('50% %s\\nnext')", "50% %s\nnext"},
                                         std::pair{"ndebug('x', 'ignored')", "x"}));

class ndebug_rejects : public host_functions, public testing::WithParamInterface<error_case> {};

TEST_P(ndebug_rejects, with_an_argument_error_and_writes_nothing) {
  testing_support::debug_capture capture;
  const auto failure = wake(GetParam().call);
  // The capture is finished before any ASSERT can return early, and it must hold nothing, since
  // the argument check raises before debug_log runs.
  EXPECT_EQ(capture.finish(), testing_support::lines{});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, LUA_ERRRUN);
  EXPECT_EQ(failure->message, at_line_1(GetParam().text));
}

// luaL_checkstring takes strings and numbers only, so nil, no argument, a table and a boolean are
// each rejected.
INSTANTIATE_TEST_SUITE_P(
    arguments, ndebug_rejects,
    testing::Values(error_case{"ndebug(nil)", "bad argument #1 to 'ndebug' (string expected, got nil)"},
                    error_case{"ndebug()", "bad argument #1 to 'ndebug' (string expected, got no value)"},
                    error_case{"ndebug({})", "bad argument #1 to 'ndebug' (string expected, got table)"},
                    error_case{"ndebug(true)", "bad argument #1 to 'ndebug' (string expected, got boolean)"}));

}  // namespace
