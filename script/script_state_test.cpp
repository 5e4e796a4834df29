/*
 * Tests how script_state builds and loads a script. Each test writes its script into the fixture's
 * temporary folder and then constructs a state from it. Failed loads must throw code 2,
 * parameterized over missing, broken and misbehaving scripts. A successful load must leave the
 * host globals in place, accept shebang and precompiled files, and keep the values the main chunk
 * returns. Separate states must share no globals, and callbacks must fail at call time with
 * script_exec_error messages. debug_capture records ndebug lines so tests can check which thread
 * wrote them.
 */
#include "script/script_state.h"
#include "script/work_item.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include "platform/thread_id.h"
#include "script/callbacks.h"
#include "tests/support/debug_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The precompiled form of a chunk, as lua_dump writes it.
std::string compile(const char* source) {
  // Owning the state through lua_close closes it on every return, including a failed load, which
  // returns an empty string.
  std::unique_ptr<lua_State, decltype(&lua_close)> L(luaL_newstate(), &lua_close);
  if (!L || luaL_loadstring(L.get(), source) != 0) return {};
  std::string chunk;
  // lua_dump hands the writer the chunk in successive pieces; appending each one rebuilds the
  // whole dump, and returning 0 lets the dump go on.
  lua_dump(L.get(),
           [](lua_State*, const void* p, std::size_t size, void* out) {
             static_cast<std::string*>(out)->append(static_cast<const char*>(p), size);
             return 0;
           },
           &chunk);
  return chunk;
}

class script_state_test : public testing::Test {
 protected:
  testing_support::temp_dir dir_;
};

struct failing_load {
  const char* name;
  const char* script;  // nullptr: the file does not exist
};

class script_state_load_fails : public script_state_test,
                                public testing::WithParamInterface<failing_load> {};

// The capture starts before construction, so any ndebug line the main chunk writes before failing
// is seen.
TEST_P(script_state_load_fails, with_code_2_and_logs_nothing) {
  // With no script text the path is never written, so the load fails because the file does not
  // exist.
  const std::string path = GetParam().script ? dir_.write("s.lua", GetParam().script)
                                             : dir_.file("missing.lua");
  testing_support::debug_capture capture;
  try {
    script_state state(path);
    ADD_FAILURE() << "the state was built";
  } catch (const script_load_error& e) {
    EXPECT_EQ(e.code, 2);
  }
  // Anything the script wrote with ndebug before failing is its own line.
  EXPECT_EQ(capture.finish(), GetParam().name == std::string("ndebug_then_error")
                                  ? testing_support::lines{"[" + std::to_string(platform::current_thread_id()) + "] before\n"}
                                  : testing_support::lines{});
}

INSTANTIATE_TEST_SUITE_P(
    scripts, script_state_load_fails,
    testing::Values(failing_load{"missing_file", nullptr},
                    failing_load{"syntax_error", "function on_wake( end"},
                    failing_load{"runtime_error", "error('top level')"},
                    failing_load{"non_string_error", "error({})"},
                    failing_load{"add_work_misuse", "add_work('s')"},
                    failing_load{"add_work_without_sink", "add_work{}"},
                    failing_load{"ndebug_then_error", "ndebug('before') local x = nil + 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(script_state_test, a_folder_is_not_a_script) {
  // Only the exception type is checked here, not its code.
  EXPECT_THROW(script_state state(dir_.path().string()), script_load_error);
}

TEST_F(script_state_test, has_the_libraries_and_host_functions_as_globals) {
  script_state state(dir_.write(
      "s.lua",
      "for _, name in ipairs{'coroutine', 'package', 'table', 'io', 'os', 'string', 'math', 'debug', 'lfs'} do\n"
      "  assert(type(_G[name]) == 'table', name)\n"
      "end\n"
      "assert(type(lfs.attributes) == 'function' and lfs.attributes('.', 'mode') == 'directory')\n"
      "assert(type(ndebug) == 'function' and type(add_work) == 'function')\n"
      "assert(type(print) == 'function' and type(require) == 'function')\n"));
  ASSERT_NE(state.L, nullptr);
  // Construction ends with an empty stack when the main chunk returns nothing.
  EXPECT_EQ(lua_gettop(state.L), 0);
}

TEST_F(script_state_test, top_level_ndebug_runs_at_load_on_the_building_thread) {
  const std::string path = dir_.write("s.lua", "ndebug('loaded')");
  testing_support::debug_capture capture;
  std::uint32_t builder = 0;
  // Both states run the main chunk while being constructed, so the line is expected twice, each
  // prefixed with the builder thread's identifier.
  std::thread([&] {
    builder = platform::current_thread_id();
    script_state a(path);
    script_state b(path);
  }).join();
  // A different identifier proves the lines came from the building thread and not from the test's
  // own thread.
  ASSERT_NE(builder, platform::current_thread_id());
  const std::string line = "[" + std::to_string(builder) + "] loaded\n";
  EXPECT_EQ(capture.finish(), (testing_support::lines{line, line}));
}

TEST_F(script_state_test, an_empty_script_loads_and_its_callbacks_fail_at_call_time) {
  script_state state(dir_.write("s.lua", ""));
  try {
    call_on_wake(state);
    ADD_FAILURE() << "on_wake ran";
  } catch (const script_exec_error& e) {
    EXPECT_EQ(e.code, LUA_ERRRUN);
    EXPECT_EQ(e.message, "attempt to call a nil value");
  }
  try {
    // Ownership passes to the call, so the item is freed even though the callback is missing.
    call_on_work(state, new work_item{{{"a", "b"}}}, 1);  // freed by the call
    ADD_FAILURE() << "on_work ran";
  } catch (const script_exec_error& e) {
    EXPECT_EQ(e.code, LUA_ERRRUN);
    EXPECT_EQ(e.message, "attempt to call a nil value");
  }
  EXPECT_EQ(lua_gettop(state.L), 0);
}

TEST_F(script_state_test, a_hash_first_line_is_skipped) {
  // luaL_loadfile skips a first line that starts with '#', so the text after it is never parsed.
  script_state state(dir_.write("s.lua", "#!/usr/bin/env lua5.1 this is not Lua\nloaded = 'yes'\n"));
  lua_getglobal(state.L, "loaded");
  EXPECT_STREQ(lua_tostring(state.L, -1), "yes");
}

TEST_F(script_state_test, a_precompiled_chunk_loads) {
  const std::string chunk = compile("loaded = 'compiled' function on_wake() error('woke', 0) end");
  // An empty result from compile fails here, before a file is written.
  ASSERT_EQ(chunk.substr(0, 4), LUA_SIGNATURE);
  const std::string binary = dir_.write("s.luac", chunk);

  script_state state(binary);
  lua_getglobal(state.L, "loaded");
  EXPECT_STREQ(lua_tostring(state.L, -1), "compiled");
  // Clears the global pushed above so the callback starts from an empty stack.
  lua_settop(state.L, 0);
  try {
    call_on_wake(state);
    ADD_FAILURE() << "on_wake returned";
  } catch (const script_exec_error& e) {
    // Level 0 in error adds no position, so the message is the bare text.
    EXPECT_EQ(e.message, "woke");
  }
}

TEST_F(script_state_test, values_returned_by_the_top_level_stay_on_the_stack) {
  script_state state(dir_.write("s.lua", "function on_wake() error('x') end return 1, 'two', {}"));
  // LUA_MULTRET keeps all three returned values on the stack.
  EXPECT_EQ(lua_gettop(state.L), 3);
  EXPECT_THROW(call_on_wake(state), script_exec_error);
  EXPECT_EQ(lua_gettop(state.L), 0);  // the first failed callback empties the stack
}

TEST_F(script_state_test, globals_are_not_shared_between_states) {
  const std::string path = dir_.write("s.lua", "count = 0 function on_wake() count = count + 1 end");
  script_state main_state(path);
  script_state worker_state(path);
  call_on_wake(main_state);
  call_on_wake(main_state);
  lua_getglobal(main_state.L, "count");
  lua_getglobal(worker_state.L, "count");
  // Each state ran the main chunk once, setting count to 0; only main_state's two callbacks raised
  // it, to 2.
  EXPECT_EQ(lua_tointeger(main_state.L, -1), 2);
  EXPECT_EQ(lua_tointeger(worker_state.L, -1), 0);
}

TEST_F(script_state_test, runtime_errors_name_the_script_file_and_line) {
  const std::string path = dir_.write("s.lua", "\n\nfunction on_wake()\n  local t = nil\n  return t.x\nend\n");
  script_state state(path);
  try {
    call_on_wake(state);
    ADD_FAILURE() << "on_wake returned";
  } catch (const script_exec_error& e) {
    EXPECT_EQ(e.message, path + ":5: attempt to index local 't' (a nil value)");
  }
}

}  // namespace
