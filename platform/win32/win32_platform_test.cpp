// The Win32 side of the platform layer, checked through the portable headers
// and, where only the kernel can tell, through the handles themselves.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/event.h"
#include "platform/fault_injection.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/thread_id.h"

namespace {

using platform::semaphore_objects;
using wait_result = semaphore_objects::wait_result;
namespace fi = platform::fault_injection;

// Every test resets fault injection at teardown, so a failure armed with fail_at and never reached
// cannot hit a later test.
class win32_platform : public ::testing::Test {
 protected:
  void TearDown() override { fi::reset(); }
};

// ---- events

TEST_F(win32_platform, event_starts_unset_and_stays_set_once_set) {
  auto e = platform::event::create();
  ASSERT_NE(e, nullptr);
  // A new event is unset: both the zero wait and the 20 ms timeout return false.
  EXPECT_FALSE(e->wait_for(0));
  EXPECT_FALSE(e->wait_for(20));
  ASSERT_TRUE(e->set());
  EXPECT_TRUE(e->wait_for(0));
  EXPECT_TRUE(e->wait_for(0));  // manual reset: a wait does not consume it
  e->wait();
  EXPECT_TRUE(e->set());
  EXPECT_TRUE(e->wait_for(0));
}

// Shared by every waiter: the gate they block on and how many have passed it.
struct event_waiters {
  platform::event* gate;
  std::atomic<int> released{0};
};

// Counts a thread only after its wait returns, so the count shows how many the gate let through.
unsigned wait_on_gate(void* p) {
  auto* w = static_cast<event_waiters*>(p);
  w->gate->wait();
  w->released.fetch_add(1);
  return 0;
}

TEST_F(win32_platform, one_set_releases_every_waiting_thread) {
  auto gate = platform::event::create();
  ASSERT_NE(gate, nullptr);
  event_waiters w{gate.get()};
  std::vector<platform::thread_handle> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(platform::start_thread(&wait_on_gate, &w));
    ASSERT_NE(threads.back(), nullptr);
  }
  // The gate is unset, so no thread has passed it yet, whether or not all four are already
  // waiting.
  EXPECT_EQ(w.released.load(), 0);
  ASSERT_TRUE(gate->set());
  // One set must release all four; if only one waiter woke, this join would not return.
  platform::join_threads(threads.data(), threads.size());
  EXPECT_EQ(w.released.load(), 4);
  for (auto t : threads) platform::close_thread(t);
}

// ---- threads

struct batch {
  platform::event* late_gate;  // holds back the threads past the first 64
  std::atomic<int> done{0};
};
struct batch_arg {
  batch* b;
  unsigned index;
};

// Threads from index 64 on wait for the gate; each returns 1000 plus its index, which becomes its
// exit code.
unsigned batch_body(void* p) {
  auto* a = static_cast<batch_arg*>(p);
  if (a->index >= MAXIMUM_WAIT_OBJECTS) a->b->late_gate->wait();
  a->b->done.fetch_add(1);
  return 1000 + a->index;
}

unsigned open_late_gate(void* p) {
  auto* b = static_cast<batch*>(p);
  // Let the late threads go only once the first 64 have ended: a join that
  // stopped after its first call would return before they finish.
  while (b->done.load() < MAXIMUM_WAIT_OBJECTS) SwitchToThread();
  b->late_gate->set();
  return 0;
}

// With 150 threads, join_threads makes three waits of 64, 64 and 22 handles. The last 86 threads
// end only after the first 64, so a join that returned after its first wait would leave done short
// of 150.
TEST_F(win32_platform, join_threads_waits_for_more_than_64_threads) {
  constexpr unsigned count = 150;
  auto gate = platform::event::create();
  ASSERT_NE(gate, nullptr);
  batch b{gate.get()};
  std::vector<batch_arg> args(count);
  std::vector<platform::thread_handle> threads;
  for (unsigned i = 0; i < count; ++i) {
    args[i] = {&b, i};
    threads.push_back(platform::start_thread(&batch_body, &args[i]));
    ASSERT_NE(threads.back(), nullptr) << i;
  }
  // The opener is kept out of the joined array and joined on its own at the end.
  auto opener = platform::start_thread(&open_late_gate, &b);
  ASSERT_NE(opener, nullptr);

  platform::join_threads(threads.data(), threads.size());
  EXPECT_EQ(b.done.load(), static_cast<int>(count));
  for (unsigned i = 0; i < count; ++i) {
    DWORD code = 0;
    // The handle is the kernel thread handle, so the kernel's own exit code can be read from it
    // after the join.
    ASSERT_TRUE(GetExitCodeThread(reinterpret_cast<HANDLE>(threads[i]), &code));
    EXPECT_EQ(code, 1000 + i);  // the body's result is the thread's exit code
    platform::close_thread(threads[i]);
  }
  platform::join_thread(opener);
  platform::close_thread(opener);
}

// With a count of 0 the loop never runs, so the null array is never read.
TEST_F(win32_platform, join_threads_of_none_returns) { platform::join_threads(nullptr, 0); }

struct id_record {
  std::uint32_t id = 0;
  std::uint32_t os_id = 0;
};
unsigned record_id(void* p) {
  auto* r = static_cast<id_record*>(p);
  r->id = platform::current_thread_id();
  r->os_id = GetCurrentThreadId();
  return 0;
}

TEST_F(win32_platform, thread_id_is_the_kernel_thread_id_and_differs_between_threads) {
  id_record a, b;
  auto ta = platform::start_thread(&record_id, &a);
  auto tb = platform::start_thread(&record_id, &b);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  platform::join_thread(ta);
  platform::join_thread(tb);
  // Inside each new thread, the portable id matches GetCurrentThreadId.
  EXPECT_EQ(a.id, a.os_id);
  EXPECT_EQ(b.id, b.os_id);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.id, platform::current_thread_id());
  EXPECT_EQ(platform::current_thread_id(), GetCurrentThreadId());
  platform::close_thread(ta);
  platform::close_thread(tb);
}

// ---- injected failures look like the OS refusing

TEST_F(win32_platform, injected_failures_return_null_with_an_error_code) {
  // With index 1, the first create after arming succeeds and the second fails, as the next lines
  // check.
  fi::fail_at(fi::call::event_create, 1);
  auto first = platform::event::create();
  EXPECT_NE(first, nullptr);
  // Clearing the code first shows that the failing call set one itself.
  SetLastError(0);
  EXPECT_EQ(platform::event::create(), nullptr);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_NE(platform::event::create(), nullptr);  // only the chosen call fails

  fi::fail_at(fi::call::semaphore_create, 0);
  SetLastError(0);
  EXPECT_EQ(semaphore_objects::create(0), nullptr);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_NE(semaphore_objects::create(0), nullptr);

  id_record r;
  fi::fail_at(fi::call::thread_start, 0);
  SetLastError(0);
  EXPECT_EQ(platform::start_thread(&record_id, &r), nullptr);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(r.id, 0u);  // the body never ran
}

// ---- semaphore objects

TEST_F(win32_platform, semaphore_with_one_unit_lets_one_wait_through) {
  auto s = semaphore_objects::create(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->wait(), wait_result::unit_taken);
  // No unit left: an interrupt now ends the wait that would block.
  ASSERT_TRUE(s->interrupt());
  EXPECT_EQ(s->wait(), wait_result::interrupted);
}

TEST_F(win32_platform, interrupted_semaphore_hands_out_its_units_first) {
  // Two units and an interrupt: the semaphore is the first handle waited on, so both units still
  // go out before any wait reports the interrupt.
  auto s = semaphore_objects::create(2);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->interrupt());
  ASSERT_TRUE(s->interrupt());  // twice is the same as once
  EXPECT_EQ(s->wait(), wait_result::unit_taken);
  EXPECT_EQ(s->wait(), wait_result::unit_taken);
  EXPECT_EQ(s->wait(), wait_result::interrupted);
  EXPECT_EQ(s->wait(), wait_result::interrupted);  // the interrupt stays
  // A unit posted after the interrupt is handed out too, and then the interrupt is seen again.
  ASSERT_TRUE(s->post());
  EXPECT_EQ(s->wait(), wait_result::unit_taken);
  EXPECT_EQ(s->wait(), wait_result::interrupted);
}

struct blocked_wait {
  semaphore_objects* s;
  std::atomic<int> result{-1};
};
unsigned wait_once(void* p) {
  auto* w = static_cast<blocked_wait*>(p);
  w->result.store(static_cast<int>(w->s->wait()));
  return 0;
}

TEST_F(win32_platform, interrupt_releases_a_blocked_waiter) {
  auto s = semaphore_objects::create(0);
  ASSERT_NE(s, nullptr);
  blocked_wait w{s.get()};
  auto t = platform::start_thread(&wait_once, &w);
  ASSERT_NE(t, nullptr);
  // The waiter cannot leave before the interrupt; once it is set it must.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(t), 50), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(s->interrupt());
  platform::join_thread(t);
  platform::close_thread(t);
  EXPECT_EQ(w.result.load(), static_cast<int>(wait_result::interrupted));
}

TEST_F(win32_platform, post_releases_a_blocked_waiter_with_a_unit) {
  auto s = semaphore_objects::create(0);
  ASSERT_NE(s, nullptr);
  blocked_wait w{s.get()};
  auto t = platform::start_thread(&wait_once, &w);
  ASSERT_NE(t, nullptr);
  // The post may come before or after the waiter starts waiting; either way the unit goes to it.
  ASSERT_TRUE(s->post());
  platform::join_thread(t);
  platform::close_thread(t);
  EXPECT_EQ(w.result.load(), static_cast<int>(wait_result::unit_taken));
  // With no unit left, the interrupt makes the next wait report interrupted rather than block.
  ASSERT_TRUE(s->interrupt());
  EXPECT_EQ(s->wait(), wait_result::interrupted);  // the unit went to the waiter
}

TEST_F(win32_platform, post_past_the_maximum_fails_and_keeps_the_count) {
  auto s = semaphore_objects::create(semaphore_objects::max_count);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->post());
  EXPECT_EQ(s->wait(), wait_result::unit_taken);
  EXPECT_TRUE(s->post());  // back at the maximum, not beyond it
  EXPECT_FALSE(s->post());
}

TEST_F(win32_platform, semaphore_with_a_negative_count_cannot_be_made) {
  // CreateSemaphoreA refuses a negative initial count, and create passes that failure on as
  // nullptr.
  EXPECT_EQ(semaphore_objects::create(-1), nullptr);
}

// ---- debug output reaches a DebugView-style listener whole

unsigned send_line(void* p) {
  platform::debug_output(static_cast<const char*>(p));
  return 0;
}

TEST_F(win32_platform, debug_output_hands_the_whole_line_to_a_listener) {
  // The test plays the debug-output listener: it owns the buffer-ready event, the data-ready event
  // and the 4096-byte shared buffer. A buffer-ready event that already exists means another
  // listener holds them.
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(ready);
    GTEST_SKIP() << "another debug-output listener runs in this session";
  }
  HANDLE data = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
  ASSERT_TRUE(ready && data && mapping);
  // The writer puts its process id in the buffer's first four bytes and the text after it.
  const auto* buffer = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096));
  ASSERT_NE(buffer, nullptr);

  // Longer than any escaping debugger channel keeps, with bytes a format or a
  // character-set conversion would change.
  std::string line = "[42] 100% {x} \xc3\xa4 ";
  // The 1000 extra bytes make the line well over a thousand bytes, still inside the 4096-byte
  // buffer.
  line.append(1000, 'q');
  line += "\nsecond line\n";
  auto t = platform::start_thread(&send_line, line.data());
  ASSERT_NE(t, nullptr);

  bool seen = false;
  // Gives up after 30 seconds, so a line that never comes fails the test instead of hanging it.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  // Signalling buffer-ready tells a writer the shared buffer is free.
  SetEvent(ready);
  while (!seen && GetTickCount64() < deadline) {
    // Waits of 100 ms let the loop check the deadline even when nothing is written.
    if (WaitForSingleObject(data, 100) != WAIT_OBJECT_0) continue;
    DWORD pid;
    std::memcpy(&pid, buffer, sizeof pid);
    // Other programs of the session may write too; only ours counts.
    if (pid == GetCurrentProcessId()) {
      // The text after the process id must equal the whole line, every byte unchanged.
      EXPECT_EQ(std::string(buffer + sizeof pid), line);
      seen = true;
    }
    // The buffer is handed back after every message, this process's or another's, so the next
    // write can use it.
    SetEvent(ready);
  }
  EXPECT_TRUE(seen);
  platform::join_thread(t);
  platform::close_thread(t);
  UnmapViewOfFile(buffer);
  CloseHandle(mapping);
  CloseHandle(data);
  CloseHandle(ready);
}

}  // namespace
