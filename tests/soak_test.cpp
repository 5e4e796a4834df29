// A million items through four workers of the real binary, a fixed share of
// them raising errors. Every queued item is handled or errored exactly once,
// each error gives exactly its one error line, and resident memory stays
// flat while the queue length stays the same.
//
// Items run in chains: on_wake starts CHAINS of them once and each on_work
// adds the next item of its chain, so the queue never holds more than CHAINS
// items and any growth of resident memory is the service's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/lua_prelude.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const char* binary = QUILLMOOR_BINARY;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif
#else
constexpr bool thread_sanitizer = false;
#endif

// Allowed growth of resident memory from a quarter of the items to the end.
// Measured here: none in a plain build; under AddressSanitizer about 0.8 MB
// of its own bookkeeping. A leak of 8 bytes an item grows it by some 25 MB.
constexpr long rss_margin_kb = address_sanitizer ? 4096 : 2048;
constexpr long chains = 64;
constexpr long total = 1000000;
constexpr long error_every = 50;     // items n with n % error_every == 0 raise an error
constexpr long progress_every = 10000;
constexpr unsigned workers = 4;

// Resident memory of the process in kB, or -1 once it is gone.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string script(const temp_dir& dir) {
  return lua_prelude(dir) + "CHAINS, TOTAL, ERROR_EVERY, PROGRESS_EVERY = " + std::to_string(chains) + ", " +
         std::to_string(total) + ", " + std::to_string(error_every) + ", " + std::to_string(progress_every) + R"(
-- Buffered, one pair per state; flushed when the state is closed at the stop.
local queued = assert(io.open(DIR .. "/queued-" .. state_id, "w"))
local handled = assert(io.open(DIR .. "/handled-" .. state_id, "w"))

local function add(n)
  add_work({n = n, kind = "soak", note = "an item of a chain"})
  queued:write(n, "\n")  -- only once add_work has returned
end
function on_wake()
  if started then return end
  started = true
  for i = 1, CHAINS do add(i) end
end
function on_work(t)
  local n = tonumber(t.n)
  if n + CHAINS <= TOTAL then add(n + CHAINS) else append("ends", n) end
  if n % PROGRESS_EVERY == 0 then append("progress", n) end
  if n % ERROR_EVERY == 0 then error("soak item " .. n .. " failed", 0) end
  handled:write(n, "\n")
end
)";
}

// True for "[<thread id>] error: on_work code:2 message:soak item <n> failed"
// with n in 1..total, which it stores.
bool parse_error_line(const std::string& line, long& n) {
  const auto digits = [&](std::size_t from, std::size_t to) {
    return to > from && line.find_first_not_of("0123456789", from) >= to;
  };
  const std::string middle = "] error: on_work code:2 message:soak item ";
  const std::string tail = " failed";
  const std::size_t close = line.find(middle);
  if (line.empty() || line[0] != '[' || close == std::string::npos || !digits(1, close)) return false;
  const std::size_t from = close + middle.size();
  if (line.size() < from + tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::size_t to = line.size() - tail.size();
  if (!digits(from, to) || to - from > 7) return false;
  n = std::stol(line.substr(from, to - from));
  return n >= 1 && n <= total;
}

// How often each id in 1..total appears in the files.
std::vector<int> count_ids(const temp_dir& dir, const std::string& prefix) {
  std::vector<int> counts(total + 1, 0);
  for (unsigned state = 0; state <= workers; ++state)
    for (const auto& line : read_lines(dir.file(prefix + std::to_string(state)))) {
      const long n = std::stol(line);
      if (n >= 1 && n <= total) ++counts[n];
      else ADD_FAILURE() << "id out of range: " << line;
    }
  return counts;
}

TEST(soak, a_million_items_with_errors_each_once_in_steady_memory) {
  temp_dir dir;
  write_file(dir.file("job.lua"), script(dir));
  write_file(dir.file("config.xml"), "<setting><service wake_interval='1000' worker_num='" + std::to_string(workers) +
                                         "'/><script path='" + dir.file("job.lua") + "'/></setting>");
  // AddressSanitizer holds freed memory back in a quarantine that would grow
  // the resident set by itself; without it, memory must stay flat there too.
  std::vector<std::string> env;
  if (address_sanitizer) {
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") + ":quarantine_size_mb=0");
  }
  child_process p({binary, dir.file("config.xml")}, dir.file("stderr"), env);

  // Resident memory at the first sample past each quarter of the items, and
  // once every chain has ended.
  long rss_at_quarter[4] = {-1, -1, -1, -1};
  long rss_peak_after_first_quarter = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30min;
  for (;;) {
    ASSERT_TRUE(p.running()) << read_file(dir.file("stderr")).substr(0, 2000);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "items stopped flowing";
    const bool ended = read_lines(dir.file("ends")).size() >= static_cast<std::size_t>(chains);
    const long done = static_cast<long>(read_lines(dir.file("progress")).size()) * progress_every;
    const long rss = resident_kb(p.pid());
    for (int q = 1; q <= 3; ++q)
      if (rss_at_quarter[q] < 0 && done >= q * total / 4) rss_at_quarter[q] = rss;
    if (rss_at_quarter[1] >= 0) rss_peak_after_first_quarter = std::max(rss_peak_after_first_quarter, rss);
    if (ended) {
      rss_at_quarter[0] = rss;  // the end
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::printf("resident kB at 25%% %ld, 50%% %ld, 75%% %ld, end %ld, peak after 25%% %ld\n", rss_at_quarter[1],
              rss_at_quarter[2], rss_at_quarter[3], rss_at_quarter[0], rss_peak_after_first_quarter);
  if (!thread_sanitizer) {
    // ThreadSanitizer's own memory grows with the history it keeps.
    EXPECT_LE(rss_peak_after_first_quarter, rss_at_quarter[1] + rss_margin_kb);
    EXPECT_LE(rss_at_quarter[0], rss_at_quarter[1] + rss_margin_kb);
  }

  p.signal(SIGTERM);
  ASSERT_EQ(p.exit_code(30min), 0) << read_file(dir.file("stderr")).substr(0, 2000);

  // Every error line, whole and in its exact form, names an erroring item.
  std::vector<int> errored(total + 1, 0);
  long error_lines = 0;
  for (const auto& line : read_lines(dir.file("stderr"))) {
    long n = 0;
    ASSERT_TRUE(parse_error_line(line, n)) << line;
    ++error_lines;
    ++errored[n];
  }
  EXPECT_EQ(error_lines, total / error_every);

  const auto queued = count_ids(dir, "queued-");
  const auto handled = count_ids(dir, "handled-");
  long wrong = 0;
  for (long n = 1; n <= total; ++n) {
    const bool should_fail = n % error_every == 0;
    const bool right = queued[n] == 1 && handled[n] == (should_fail ? 0 : 1) && errored[n] == (should_fail ? 1 : 0);
    if (!right && ++wrong <= 10)
      ADD_FAILURE() << "item " << n << ": queued " << queued[n] << ", handled " << handled[n] << ", errored "
                    << errored[n];
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
