// The shared queue on Redis, end to end: real quillmoor processes on a
// redis-server that each test starts on 127.0.0.1, a free port and a scratch
// folder, and ends. Skipped where redis-server is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/item_cases.h"
#include "tests/support/lua_prelude.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// The stream and group always appended to the queue attributes, and the names the test reads back
// from the server.
const std::string stream = "work";
const std::string group = "workers";

// on_work for the tests that count: "b <id>" when it begins, "d <id>" when it
// is done, each flushed at once (a killed instance keeps what it wrote), in
// one file per state.
const char* counting_on_work = R"(
BUSY = BUSY or 0
local out
function on_work(item)
  out = out or assert(io.open(DIR .. "/items-" .. state_id, "a"))
  out:write("b ", item.id, "\n") out:flush()
  local t = os.clock() + BUSY
  while os.clock() < t do end
  out:write("d ", item.id, "\n") out:flush()
end
)";

// on_wake that adds the items 1 to N once, each recorded in "added" once
// add_work has returned; after an error it goes on at the next wake.
const char* producing_on_wake = R"(
next_id = 1
function on_wake()
  local added = assert(io.open(DIR .. "/added", "a"))
  while next_id <= N do
    local ok, err = pcall(add_work, {id = next_id})
    if not ok then append("failed", err) break end
    added:write(next_id, "\n") added:flush()
    next_id = next_id + 1
  end
  added:close()
end
)";

class redis_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check runs before each test body, so without the server binary every test of this
    // fixture and of its parameterized subclass is skipped, not failed.
    if (redis_server_binary().empty()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
  }

  // Writes the script and a configuration into `in`; returns the configuration's path.
  static std::string setup(const temp_dir& in, const std::string& body, const std::string& queue_attributes,
                           unsigned workers = 2) {
    // The prelude for this folder comes first, then the body.
    write_file(in.file("job.lua"), lua_prelude(in) + body);
    // A wake every 1000 ms and, unless the caller says otherwise, 2 workers, with the queue
    // element built from the given attributes.
    write_file(in.file("config.xml"), "<setting><service wake_interval='1000' worker_num='" +
                                          std::to_string(workers) + "'/><script path='" + in.file("job.lua") +
                                          "'/><queue " + queue_attributes + "/></setting>");
    return in.file("config.xml");
  }

  // The queue element's attributes: the test server's stream, unless `more` names its own.
  static std::string queue(const redis_server& server, const std::string& more = "") {
    // The type and address come from the test server unless the caller gives its own, e.g.
    // queue(server, "type='Redis'") keeps the bad type and still gets the server's address. The
    // stream and group are always appended.
    std::string attributes = more;
    if (more.find("type=") == std::string::npos) attributes += " type='redis'";
    if (more.find("address=") == std::string::npos) attributes += " address='" + server.address() + "'";
    return attributes + " stream='" + stream + "' group='" + group + "'";
  }

  // The process's standard error goes to the folder's "stderr" file, which the tests read for log
  // lines.
  static std::unique_ptr<child_process> run(const temp_dir& in) {
    return std::make_unique<child_process>(std::vector<std::string>{QUILLMOOR_BINARY, in.file("config.xml")},
                                           in.file("stderr"));
  }

  // How often each id was begun ('b') or done ('d') in the item files of a folder.
  static std::map<long, int> counts(const temp_dir& in, char kind) {
    // Only files whose names start with "items-" are read, one per state, so counts cover every
    // worker of the instance.
    std::map<long, int> seen;
    for (const auto& file : std::filesystem::directory_iterator(in.path())) {
      if (file.path().filename().string().rfind("items-", 0) != 0) continue;
      for (const auto& line : read_lines(file.path().string()))
        if (line.size() > 2 && line[0] == kind) ++seen[std::stol(line.substr(2))];
    }
    return seen;
  }

  static std::size_t count_matching(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search restarts one character after each match, so overlapping matches count too.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The stream drained: nothing left and nothing handed out unacknowledged.
  static bool drained(redis_server& server) {
    // Drained means the stream is empty and the group has no entries delivered but not yet
    // acknowledged.
    return server.length(stream) == 0 && server.pending(stream, group) == 0;
  }
};

// With one worker the items are handled in the order they were added, so the output is compared
// line by line with the cases.
TEST_F(redis_e2e, items_reach_on_work_exactly_as_added) {
  redis_server server;
  temp_dir a;
  const auto cases = item_cases();
  setup(a, item_round_trip_script(), queue(server), 1);
  auto p = run(a);
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("out")).size() >= cases.size(); }))
      << read_file(a.file("stderr"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  const auto out = read_lines(a.file("out"));
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], item_line(cases[i].expected)) << cases[i].name;
  EXPECT_TRUE(drained(server));
}

// The consumer-only instance starts first, so it is waiting when the producer adds its 100000
// items and can take a share of them.
TEST_F(redis_e2e, two_instances_share_the_items_each_exactly_once) {
  constexpr long n = 100000;
  redis_server server;
  temp_dir a, b;
  setup(a, "N = " + std::to_string(n) + producing_on_wake + counting_on_work, queue(server));
  setup(b, counting_on_work, queue(server, "role='consumer'"));
  auto consumer = run(b);
  auto producer = run(a);
  // Finished means every add_work call has returned and the server holds nothing queued or
  // pending.
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("added")).size() == n && drained(server); },
                         std::chrono::minutes(10)))
      << read_file(a.file("stderr")) << read_file(b.file("stderr"));
  producer->signal(SIGTERM);
  consumer->signal(SIGTERM);
  EXPECT_EQ(producer->exit_code(), 0);
  EXPECT_EQ(consumer->exit_code(), 0);

  const auto by_a = counts(a, 'd');
  const auto by_b = counts(b, 'd');
  EXPECT_FALSE(by_a.empty());
  EXPECT_FALSE(by_b.empty()) << "the consumer-only instance took no work";
  std::map<long, int> all = by_a;
  for (const auto& [id, times] : by_b) all[id] += times;
  // n distinct ids with 1 as the smallest and n as the largest can only be 1 to n, each handled
  // exactly once by one of the two instances.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(all.begin()->first, 1);
  EXPECT_EQ(all.rbegin()->first, n);
  for (const auto& [id, times] : all) ASSERT_EQ(times, 1) << "item " << id;
  // The consumer-only instance never called on_wake.
  EXPECT_FALSE(std::filesystem::exists(b.file("added")));
}

// One way for a start to fail, with the exit code and the line it must produce.
struct failed_start_case {
  const char* name;
  std::string attributes;  // after type, address, stream and group; PW names the password file
  std::vector<std::string> server_arguments;
  const char* password;  // written to the password file, if not null
  int exit_code;
  std::string line;  // the debug line's text after "error: queue: "; ADDR is the server's address
};

void PrintTo(const failed_start_case& c, std::ostream* out) { *out << c.name; }

class redis_failed_start : public redis_e2e, public ::testing::WithParamInterface<failed_start_case> {};

TEST_P(redis_failed_start, exits_with_the_code_and_one_line_saying_why) {
  const auto& c = GetParam();
  // The server is started with the case's own arguments, such as a required password.
  redis_server server(false, c.server_arguments);
  temp_dir a;
  // The password is written with a trailing newline.
  if (c.password) write_file(a.file("password"), std::string(c.password) + "\n");
  std::string attributes = queue(server, c.attributes);
  for (auto at = attributes.find("PW"); at != std::string::npos; at = attributes.find("PW"))
    attributes.replace(at, 2, a.file("password"));
  std::string line = "error: queue: " + c.line;
  for (auto at = line.find("ADDR"); at != std::string::npos; at = line.find("ADDR"))
    line.replace(at, 4, c.exit_code == 111 ? "127.0.0.1:1" : server.address());
  for (auto at = line.find("PW"); at != std::string::npos; at = line.find("PW"))
    line.replace(at, 2, a.file("password"));
  setup(a, "function on_wake() append('woke', 'yes') end function on_work() end", attributes);

  auto p = run(a);
  EXPECT_EQ(p->exit_code(), c.exit_code);
  const std::string err = read_file(a.file("stderr"));
  // The expected line must appear exactly once, right after the "] " that closes the bracketed
  // prefix.
  EXPECT_EQ(count_matching(err, "] " + line + "\n"), 1u) << err;
  // The failed-start line, with the advice to run the check after it.
  EXPECT_EQ(count_matching(err, "quillmoor: stopped with exit code " + std::to_string(c.exit_code) + "; "), 1u)
      << err;
  if (c.password) {
    // The password must not appear anywhere in the error output.
    EXPECT_EQ(err.find(c.password), std::string::npos) << "the password was written out";
  }
  // The file "woke" never appears, so on_wake never ran: the start failed before the first wake.
  EXPECT_FALSE(std::filesystem::exists(a.file("woke")));
}

INSTANTIATE_TEST_SUITE_P(
    cases, redis_failed_start,
    ::testing::Values(
        // port 1: nothing listens there, and it is not the test server's
        failed_start_case{"unreachable", "address='127.0.0.1:1'", {}, nullptr, 111,
                          "redis at ADDR: Connection refused"},
        failed_start_case{"unknown_type", "type='Redis'", {}, nullptr, 1,
                          "queue type \"Redis\" is unknown (memory or redis)"},
        failed_start_case{"unknown_role", "role='producer'", {}, nullptr, 1,
                          "queue role \"producer\" is unknown (both or consumer)"},
        failed_start_case{"missing_password_file", "password_file='PW'", {}, nullptr, 2,
                          "cannot read a password from PW"},
        failed_start_case{"wrong_password", "password_file='PW'", {"--requirepass", "s3cret-right"},
                          "s3cret-wrong", 13,
                          "redis at ADDR: AUTH refused: WRONGPASS invalid username-password pair or user is "
                          "disabled."},
        failed_start_case{"password_needed", "", {"--requirepass", "s3cret-right"}, nullptr, 71,
                          "redis at ADDR: XGROUP CREATE refused: NOAUTH Authentication required."}),
    [](const auto& info) { return std::string(info.param.name); });

// The server demands a password; the instance reads it from the file and must handle all 20 items.
TEST_F(redis_e2e, password_from_its_file_lets_work_through_and_is_never_written) {
  redis_server server(false, {"--requirepass", "s3cret-right"});
  temp_dir a;
  write_file(a.file("password"), "s3cret-right\n");
  setup(a, std::string("N = 20") + producing_on_wake + counting_on_work,
        queue(server, "password_file='" + a.file("password") + "'"));
  auto p = run(a);
  ASSERT_TRUE(wait_until([&] { return counts(a, 'd').size() == 20; })) << read_file(a.file("stderr"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  // Not even the common part of the right and wrong passwords may appear in the log.
  EXPECT_EQ(read_file(a.file("stderr")).find("s3cret"), std::string::npos);
}

TEST_F(redis_e2e, add_work_raises_while_redis_is_gone_and_work_resumes_when_it_is_back) {
  redis_server server;
  temp_dir a;
  setup(a, R"(
function on_wake()
  local ok, err = pcall(add_work, {id = "x"})
  append(ok and "added" or "failed", ok and "ok" or err)
end
function on_work(item) append("work", item.id) end
)",
        queue(server));
  auto p = run(a);
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("work")).size() >= 1; })) << read_file(a.file("stderr"));
  // With the server killed, the next add_work in on_wake must raise instead of blocking, and its
  // error text is recorded in "failed".
  server.stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("failed")).size() >= 1; })) << read_file(a.file("stderr"));
  EXPECT_EQ(read_lines(a.file("failed"))[0],
            "add_work: redis at " + server.address() + " unreachable: Connection refused");
  // The instance logs the lost connection and keeps running; it does not exit.
  ASSERT_TRUE(wait_until([&] { return read_file(a.file("stderr")).find(" lost (") != std::string::npos; }));
  EXPECT_TRUE(p->running());

  // The server restarts on the same address, and handling must resume: more than one item beyond
  // the count seen at the restart.
  server.start();
  const auto handled_before = read_lines(a.file("work")).size();
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("work")).size() > handled_before + 1; }))
      << read_file(a.file("stderr"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  const std::string err = read_file(a.file("stderr"));
  const auto lost = count_matching(err, "queue: redis at " + server.address() + " lost (");
  EXPECT_GE(lost, 1u) << err;
  // Each "lost" line must be matched by one "back" line.
  EXPECT_EQ(count_matching(err, "queue: redis at " + server.address() + " back\n"), lost) << err;
  // Every item that add_work returned for was handled once, none twice.
  EXPECT_EQ(read_lines(a.file("work")).size(), read_lines(a.file("added")).size());
}

TEST_F(redis_e2e, stop_leaves_the_rest_in_the_stream_for_the_next_start) {
  constexpr long n = 200;
  redis_server server;
  temp_dir a, b;
  // One worker at 0.02 s per item makes 200 items take about 4 seconds, so the stop comes after
  // all are added but long before all are handled.
  setup(a, "N = " + std::to_string(n) + " BUSY = 0.02" + producing_on_wake + counting_on_work, queue(server), 1);
  auto p = run(a);
  ASSERT_TRUE(wait_until([&] { return counts(a, 'd').size() >= 5 && read_lines(a.file("added")).size() == n; }))
      << read_file(a.file("stderr"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
  const auto first = counts(a, 'd');
  // Every item begun was also finished, so the stop waited for the item in hand before exiting.
  EXPECT_EQ(counts(a, 'b'), first) << "an item was begun and not finished";
  EXPECT_LT(first.size(), static_cast<std::size_t>(n)) << "the stop drained the shared stream";
  // What was not handled stays in the stream, and nothing is left pending, so a later start can
  // take all of it.
  EXPECT_EQ(server.length(stream), n - static_cast<long>(first.size()));
  EXPECT_EQ(server.pending(stream, group), 0);

  // The next start (here a consumer-only instance) takes the rest.
  setup(b, counting_on_work, queue(server, "role='consumer'"));
  auto next = run(b);
  ASSERT_TRUE(wait_until([&] { return drained(server); })) << read_file(b.file("stderr"));
  next->signal(SIGTERM);
  EXPECT_EQ(next->exit_code(), 0);
  // Together the two runs must handle every id exactly once.
  std::map<long, int> all = first;
  for (const auto& [id, times] : counts(b, 'd')) all[id] += times;
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  for (const auto& [id, times] : all) EXPECT_EQ(times, 1) << "item " << id;
}

// queue_length() with the shared queue: the group's entries not yet
// delivered, here with the one worker holding the first of six.
TEST_F(redis_e2e, queue_length_counts_the_entries_not_yet_delivered) {
  // Six items are added and the one worker holds the first, so the length read while it waits must
  // be 5.
  redis_server server;
  temp_dir a;
  setup(a, R"(
function on_wake()
  if done then return end
  done = true
  for i = 1, 6 do add_work{n = tostring(i)} end
  wait_file("taken")
  append("length", tostring(queue_length()))
  append("go", "x")
end
function on_work(item)
  if item.n == "1" then
    append("taken", "x")
    wait_file("go")
  end
end
)",
        queue(server), 1);
  auto p = run(a);
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("length")).size() == 1; })) << read_file(a.file("stderr"));
  EXPECT_EQ(read_lines(a.file("length")), std::vector<std::string>{"5"});
  ASSERT_TRUE(wait_until([&] { return drained(server); }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);
}

// The victim, a consumer-only instance with two workers, is killed while it holds items. With
// reclaim_after set to 1000, the survivor must claim what the victim held.
TEST_F(redis_e2e, a_killed_instance_leaves_only_what_it_held_and_that_is_claimed) {
  constexpr long n = 2000;
  constexpr unsigned killed_workers = 2;
  redis_server server;
  temp_dir a, b;
  setup(a, "N = " + std::to_string(n) + " BUSY = 0.002" + producing_on_wake + counting_on_work,
        queue(server, "reclaim_after='1000'"));
  setup(b, std::string("BUSY = 0.002") + counting_on_work, queue(server, "role='consumer' reclaim_after='1000'"),
        killed_workers);
  auto victim = run(b);
  auto survivor = run(a);
  ASSERT_TRUE(wait_until([&] { return counts(b, 'd').size() >= 100; })) << read_file(b.file("stderr"));
  // SIGKILL gives the victim no chance to acknowledge what it held, and its status reads 128 plus
  // 9.
  victim->signal(SIGKILL);
  EXPECT_EQ(victim->exit_code(), 128 + SIGKILL);

  // The group reaches zero pending entries only once the victim's held entries have been claimed
  // and handled by the survivor.
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("added")).size() == n && drained(server); },
                         std::chrono::minutes(5)))
      << "entries stay pending: " << server.pending(stream, group) << "\n"
      << read_file(a.file("stderr"));
  survivor->signal(SIGTERM);
  EXPECT_EQ(survivor->exit_code(), 0);

  const auto begun_by_victim = counts(b, 'b');
  std::map<long, int> all = counts(a, 'd');
  for (const auto& [id, times] : counts(b, 'd')) all[id] += times;
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n)) << "an item was never handled";
  std::size_t twice = 0;
  // An id handled twice must have been begun by the victim and handled exactly twice; the count of
  // such ids may not exceed the victim's workers.
  for (const auto& [id, times] : all) {
    if (times == 1) continue;
    ++twice;
    EXPECT_EQ(times, 2) << "item " << id;
    EXPECT_TRUE(begun_by_victim.count(id)) << "item " << id << " handled twice, not one the killed instance held";
  }
  EXPECT_LE(twice, killed_workers);
}

// The server is killed and restarted partway through. Every id that add_work returned for, as
// recorded in "added", must still be handled, and the instance must stay up.
TEST_F(redis_e2e, redis_killed_and_restarted_with_aof_loses_nothing_that_add_work_returned_for) {
  constexpr long n = 2000;
  redis_server server(true);
  temp_dir a;
  setup(a, "N = " + std::to_string(n) + " BUSY = 0.002" + producing_on_wake + counting_on_work, queue(server));
  auto p = run(a);
  ASSERT_TRUE(wait_until([&] { return counts(a, 'd').size() >= 200; })) << read_file(a.file("stderr"));
  server.stop(SIGKILL);
  server.start();
  ASSERT_TRUE(wait_until([&] { return read_lines(a.file("added")).size() == n && drained(server); },
                         std::chrono::minutes(5)))
      << read_file(a.file("stderr"));
  EXPECT_TRUE(p->running());
  p->signal(SIGTERM);
  EXPECT_EQ(p->exit_code(), 0);

  const auto done = counts(a, 'd');
  // Each line of "added" is an id whose add_work call returned, so each must be among the handled
  // ids.
  for (const auto& line : read_lines(a.file("added")))
    EXPECT_TRUE(done.count(std::stol(line))) << "item " << line << " was accepted and then lost";
  const std::string err = read_file(a.file("stderr"));
  const auto lost = count_matching(err, "queue: redis at " + server.address() + " lost (");
  EXPECT_GE(lost, 1u) << err;
  // Each "lost" line must be matched by one "back" line.
  EXPECT_EQ(count_matching(err, "queue: redis at " + server.address() + " back\n"), lost) << err;
}

}  // namespace
