// add_work running out of memory half way through building an item: the
// script gets Lua's ordinary memory error and nothing leaks (the sanitizer
// build's leak check at exit is what proves the second half).
#include <atomic>

#include <gtest/gtest.h>
#include <lua.hpp>
#include <cstdlib>
#include <new>

#include "script/host_functions.h"
#include "tests/support/items.h"

namespace {

// Armed only around the calls under test: counts down operator new calls
// and fails the one it reaches zero on.
std::atomic<long> new_countdown{-1};

void* allocate(std::size_t size) {
  long left = new_countdown.load(std::memory_order_relaxed);
  if (left >= 0 && new_countdown.fetch_sub(1) == 0) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using testing_support::entries;

// A Lua allocator that refuses to grow past a limit.
struct limited_heap {
  std::size_t used = 0;
  std::size_t limit = SIZE_MAX;
};

void* limited_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto* heap = static_cast<limited_heap*>(ud);
  if (new_size == 0) {
    std::free(block);
    heap->used -= old_size;
    return nullptr;
  }
  if (new_size > old_size && heap->used + (new_size - old_size) > heap->limit) return nullptr;
  void* grown = std::realloc(block, new_size);
  if (grown != nullptr) heap->used = heap->used - old_size + new_size;
  return grown;
}

// Numbers as keys and values: each conversion to text allocates a string in
// Lua; long strings make every C++ copy allocate too.
constexpr const char* setup_chunk =
    "t = {}\n"
    "for i = 1, 24 do t[i + 0.5] = i * 1.25 end\n"
    "for i = 1, 8 do t[string.rep('key', 8) .. i] = string.rep('value', 8) .. i end\n"
    "t[1] = 'collides' t['1'] = 'with this'\n"
    "function go() add_work(t) end\n";

class add_work_out_of_memory : public testing::Test {
 protected:
  // A state whose allocator is heap_, with the base library, add_work and the
  // table t ready. The limit stays off until the caller sets it.
  lua_State* open_state() {
    heap_ = limited_heap{};
    lua_State* L = lua_newstate(limited_alloc, &heap_);
    EXPECT_NE(L, nullptr);
    luaL_openlibs(L);
    lua_register(L, "add_work", add_work);
    EXPECT_EQ(luaL_dostring(L, setup_chunk), 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return L;
  }
  // Runs go() in protected mode; the status of lua_pcall.
  static int go(lua_State* L) {
    lua_getglobal(L, "go");
    return lua_pcall(L, 0, 0, 0);
  }

  // Runs `call` (a protected call; returns its status) with the n-th C++
  // allocation failing, for n = 0, 1, ... until it succeeds. Every failure
  // must be Lua's memory error with nothing queued; the success must queue
  // an item equal to `reference`. Counts the failures in `memory_errors`.
  template <class Call>
  void fail_each_allocation_in_turn(lua_State* L, Call call, const work_item& reference, int& memory_errors) {
    bool succeeded = false;
    for (long fail_at = 0; !succeeded && fail_at < 1000; ++fail_at) {
      new_countdown.store(fail_at);
      const int status = call();
      new_countdown.store(-1);
      if (status == 0) {
        succeeded = true;
        auto items = sink_.take();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->entries, reference.entries);
      } else {
        ASSERT_EQ(status, LUA_ERRMEM) << "failing allocation " << fail_at << ": " << lua_tostring(L, -1);
        EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
        lua_pop(L, 1);
        ++memory_errors;
        ASSERT_TRUE(sink_.take().empty());
      }
    }
    EXPECT_TRUE(succeeded);
  }

  limited_heap heap_;
  testing_support::item_collector sink_;
};

TEST_F(add_work_out_of_memory, in_lua_raises_a_memory_error_and_leaks_nothing) {
  lua_State* L = open_state();
  ASSERT_EQ(go(L), 0);
  lua_close(L);
  auto reference = sink_.take();
  ASSERT_EQ(reference.size(), 1u);
  ASSERT_EQ(reference[0]->entries.size(), 24u + 8u + 1u);

  int memory_errors = 0;
  bool succeeded = false;
  for (std::size_t extra = 0; !succeeded && extra < 64 * 1024; extra += 8) {
    L = open_state();
    heap_.limit = heap_.used + extra;
    const int status = go(L);
    heap_.limit = SIZE_MAX;
    if (status == 0) {
      succeeded = true;
      auto items = sink_.take();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]->entries, reference[0]->entries);
    } else {
      ASSERT_EQ(status, LUA_ERRMEM) << "with " << extra << " bytes: " << lua_tostring(L, -1);
      EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
      ++memory_errors;
      ASSERT_TRUE(sink_.take().empty());
    }
    lua_close(L);  // frees a half-built item at the latest
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(memory_errors, 100);  // the copy failed at many different points
}

TEST_F(add_work_out_of_memory, in_cpp_raises_a_memory_error_and_leaks_nothing) {
  lua_State* L = open_state();
  ASSERT_EQ(go(L), 0);
  auto reference = sink_.take();
  ASSERT_EQ(reference.size(), 1u);

  int memory_errors = 0;
  ASSERT_NO_FATAL_FAILURE(fail_each_allocation_in_turn(L, [&] { return go(L); }, *reference[0], memory_errors));
  EXPECT_GT(memory_errors, 8);  // the item, its entries, the long strings
  // The state is still sound: the same call works again with memory to spare.
  EXPECT_EQ(go(L), 0);
  EXPECT_EQ(sink_.take().size(), 1u);
  lua_close(L);
}

// Small tables of strings only take another road through add_work (no
// conversion, no holder), large ones the general copy: a C++ allocation
// failing anywhere on either must give the memory error, queue nothing and
// leak nothing.
TEST_F(add_work_out_of_memory, string_tables_in_cpp_raise_a_memory_error_and_leak_nothing) {
  lua_State* L = open_state();
  ASSERT_EQ(luaL_dostring(L,
                          "local long = string.rep('long text ', 4)\n"
                          "small = {a = long .. 'a', [long] = 'b', c = 'short'}\n"
                          "large = {} for i = 1, 20 do large[long .. i] = long .. i end\n"),
            0);
  for (const char* table : {"small", "large"}) {
    SCOPED_TRACE(table);
    const std::string call = std::string("add_work(") + table + ")";
    // The status of the protected call itself (luaL_dostring gives only 0 or 1).
    const auto run = [&] {
      EXPECT_EQ(luaL_loadstring(L, call.c_str()), 0);
      return lua_pcall(L, 0, 0, 0);
    };
    ASSERT_EQ(run(), 0);
    auto reference = sink_.take();
    ASSERT_EQ(reference.size(), 1u);
    int memory_errors = 0;
    ASSERT_NO_FATAL_FAILURE(fail_each_allocation_in_turn(L, run, *reference[0], memory_errors));
    // At least the long keys and values; the item and its entry storage may
    // come back from the pool of freed items without an allocation.
    EXPECT_GE(memory_errors, 2);
  }
  lua_close(L);
}

}  // namespace
