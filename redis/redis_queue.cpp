#include "redis/redis_queue.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "queue/semaphore.h"
#include "script/debug_log.h"
#include "script/work_item.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A stream entry needs one field: an empty item carries this one, which no
// item's key can be (keys hold no zero byte) and which on_work never sees.
const std::string_view empty_item_field("\0", 1);

constexpr int connect_timeout_ms = 3000;
// A worker waits this long in one XREADGROUP; a stop ends the wait at once
// (CLIENT UNBLOCK), this bound only covers a stop that comes just before it.
constexpr int block_ms = 1000;
// Replies that take longer than this mean a connection that is gone.
constexpr int reply_timeout_ms = block_ms + 10000;
// How often a worker looks for entries that a dead consumer left pending.
constexpr auto claim_every = std::chrono::milliseconds(1000);
constexpr std::uint32_t first_backoff_ms = 50;
constexpr std::uint32_t max_backoff_ms = 2000;

timeval to_timeval(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

struct reply_free {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using reply_ptr = std::unique_ptr<redisReply, reply_free>;

struct context_free {
  void operator()(redisContext* c) const { redisFree(c); }
};

// The connection failed: its reason and the system error code at that time.
struct connection_lost {
  std::string reason;
  int code;
};

bool is_error(const redisReply* r) { return r->type == REDIS_REPLY_ERROR; }
std::string_view text(const redisReply* r) { return {r->str, r->len}; }
bool starts_with(const redisReply* r, std::string_view prefix) {
  return r->type == REDIS_REPLY_ERROR && text(r).substr(0, prefix.size()) == prefix;
}

// One connection, used by one thread at a time.
class connection {
 public:
  bool is_open() const { return context_ != nullptr; }
  void close() { context_.reset(); }

  // Throws connection_lost; a refused password too.
  void open(const std::string& address, const std::string& password) {
    close();
    errno = 0;
    redisContext* c;
    if (!address.empty() && address.front() == '/') {
      c = redisConnectUnixWithTimeout(address.c_str(), to_timeval(connect_timeout_ms));
    } else {
      const auto colon = address.rfind(':');
      const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
      int port = 6379;
      if (colon != std::string::npos) port = std::atoi(address.c_str() + colon + 1);
      c = redisConnectWithTimeout(host.c_str(), port, to_timeval(connect_timeout_ms));
    }
    const int code = errno;
    if (!c) throw connection_lost{"not enough memory for a connection", ENOMEM};
    std::unique_ptr<redisContext, context_free> owned(c);
    if (c->err) throw connection_lost{c->errstr, code != 0 ? code : ECONNREFUSED};
    redisSetTimeout(c, to_timeval(reply_timeout_ms));
    redisEnableKeepAlive(c);
    context_ = std::move(owned);
    if (!password.empty()) {
      reply_ptr r = command({"AUTH", password});
      if (is_error(r.get())) {
        close();
        throw connection_lost{"AUTH refused: " + std::string(text(r.get())), EACCES};
      }
    }
  }

  // A reply, which may be Redis's error reply; throws connection_lost (and
  // closes) when the connection fails.
  reply_ptr command(std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    prepare(args, argv, lengths);
    return command(argv, lengths);
  }
  reply_ptr command(std::vector<const char*>& argv, std::vector<std::size_t>& lengths) {
    if (!context_) throw connection_lost{"not connected", ENOTCONN};
    errno = 0;
    void* r = redisCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (!r) fail();
    return reply_ptr(static_cast<redisReply*>(r));
  }

  // Several commands in one round trip; their replies in order.
  std::vector<reply_ptr> pipeline(std::initializer_list<std::initializer_list<std::string_view>> commands) {
    if (!context_) throw connection_lost{"not connected", ENOTCONN};
    errno = 0;
    for (const auto& args : commands) {
      std::vector<const char*> argv;
      std::vector<std::size_t> lengths;
      prepare(args, argv, lengths);
      if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
          REDIS_OK)
        fail();
    }
    std::vector<reply_ptr> replies;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* r = nullptr;
      if (redisGetReply(context_.get(), &r) != REDIS_OK || !r) fail();
      replies.emplace_back(static_cast<redisReply*>(r));
    }
    return replies;
  }

 private:
  static void prepare(std::initializer_list<std::string_view> args, std::vector<const char*>& argv,
                      std::vector<std::size_t>& lengths) {
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
  }
  [[noreturn]] void fail() {
    const int code = errno;
    connection_lost lost{context_->errstr[0] ? context_->errstr : "connection lost", code != 0 ? code : EIO};
    close();
    throw lost;
  }

  std::unique_ptr<redisContext, context_free> context_;
};

// Text from Redis is cut at its first zero byte, as add_work cuts it.
std::string cut(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// An entry's fields as a work item (caller owns it); the reserved field of an
// empty item is left out. Entries that other programs added may hold fields
// in any order and more than once: the item is put in order, the last wins.
work_item* to_item(const redisReply* fields) {
  work_item* item = make_work_item();
  try {
    for (std::size_t i = 0; i + 1 < fields->elements; i += 2) {
      const std::string_view key = text(fields->element[i]);
      if (key == empty_item_field) continue;
      item->entries.emplace_back(cut(key), cut(text(fields->element[i + 1])));
    }
    item->normalize();
  } catch (...) {
    free_work_item(item);
    throw;
  }
  return item;
}

// One entry of a reply: [id, fields], fields nil when the entry was deleted.
struct entry {
  std::string id;
  work_item* item = nullptr;  // null for a deleted entry
};

bool read_entry(const redisReply* e, entry& out) {
  if (e->type != REDIS_REPLY_ARRAY || e->elements < 2 || e->element[0]->type != REDIS_REPLY_STRING) return false;
  out.id.assign(text(e->element[0]));
  const redisReply* fields = e->element[1];
  out.item = fields->type == REDIS_REPLY_ARRAY ? to_item(fields) : nullptr;
  return true;
}

class redis_queue final : public work_source {
 public:
  explicit redis_queue(const redis_settings& settings);
  ~redis_queue() override;

  void push(work_item* item) override;
  std::size_t take(std::size_t worker, work_item** out, std::size_t max) override;
  void handled(std::size_t worker) override;
  std::uint64_t size() const override;
  void interrupt() override;

 private:
  // What worker i keeps: touched by worker thread i only, and by interrupt
  // (client_id) and the destructor once the worker has ended.
  struct consumer {
    std::string name;
    connection link;
    std::atomic<long long> client_id{-1};
    bool broken = false;       // lost, and not yet reconnected
    bool check_own = true;     // after a (re)connect: entries this name took whose reply may have been lost
    std::string held;          // id of the entry taken and not yet acknowledged
    std::string claim_cursor = "0-0";
    clock_type::time_point next_claim{};
    std::uint32_t backoff_ms = first_backoff_ms;
  };

  [[noreturn]] static void start_failure(const std::string& what, const connection_lost& lost);
  void create_group(connection& link);
  void connect(consumer& c);
  bool next_entry(consumer& c, entry& e);
  void acknowledge(consumer& c, const std::string& id);
  void lost(consumer& c, const connection_lost& why);
  void back(consumer& c);
  void pause(consumer& c);

  const redis_settings settings_;
  std::string password_;
  std::string reclaim_after_text_;
  // add_work from any thread, size and the stop's unblocking share one
  // connection; a round trip is short, so one lock is enough.
  mutable std::mutex producer_mutex_;
  mutable connection producer_;
  std::vector<std::unique_ptr<consumer>> consumers_;
  std::atomic<bool> interrupted_{false};
  std::unique_ptr<platform::event> stopping_;
  // One debug line when a worker finds Redis gone, one when a worker reaches
  // it again: an outage, not each connection, is reported.
  std::atomic<bool> outage_{false};
};

void redis_queue::start_failure(const std::string& what, const connection_lost& lost) {
  throw work_source_error(static_cast<std::uint32_t>(lost.code), what + ": " + lost.reason);
}

redis_queue::redis_queue(const redis_settings& settings)
    : settings_(settings), reclaim_after_text_(std::to_string(settings.reclaim_after)) {
  stopping_ = platform::event::create();
  if (!stopping_) throw work_source_error(0, "no event for the Redis queue");
  if (!settings_.password_file.empty()) {
    std::ifstream in(settings_.password_file, std::ios::binary);
    const int code = errno;
    if (!in || !std::getline(in, password_) || password_.empty())
      throw work_source_error(code != 0 ? static_cast<std::uint32_t>(code) : EINVAL,
                              "cannot read a password from " + settings_.password_file);
    if (password_.back() == '\r') password_.pop_back();
  }
  const std::string where = "redis at " + settings_.address;
  try {
    producer_.open(settings_.address, password_);
    create_group(producer_);
  } catch (const connection_lost& lost) {
    start_failure(where, lost);
  }
  // Names unique to this run: a consumer that died keeps its name in the
  // group with what it held, and that is what the others claim.
  std::random_device random;
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
  for (std::size_t i = 0; i < settings_.workers; ++i) {
    consumers_.push_back(std::make_unique<consumer>());
    consumers_.back()->name = std::string("qm-") + prefix + "-" + std::to_string(i);
  }
}

void redis_queue::create_group(connection& link) {
  // From the start of the stream, which is made when missing.
  reply_ptr r = link.command({"XGROUP", "CREATE", settings_.stream, settings_.group, "0", "MKSTREAM"});
  if (is_error(r.get()) && !starts_with(r.get(), "BUSYGROUP"))
    throw connection_lost{"XGROUP CREATE refused: " + std::string(text(r.get())), EPROTO};
}

redis_queue::~redis_queue() {
  // Consumers that hold nothing leave the group, so that it does not collect
  // the names of every run. One with pending entries stays for a claim.
  for (auto& c : consumers_) {
    if (!c->link.is_open()) continue;
    try {
      reply_ptr r = c->link.command({"XPENDING", settings_.stream, settings_.group, "-", "+", "1", c->name});
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 0)
        c->link.command({"XGROUP", "DELCONSUMER", settings_.stream, settings_.group, c->name});
    } catch (const connection_lost&) {
    }
  }
}

void redis_queue::push(work_item* item) {
  std::vector<const char*> argv{"XADD", settings_.stream.c_str(), "*"};
  std::vector<std::size_t> lengths{4, settings_.stream.size(), 1};
  for (const auto& [key, value] : item->entries) {
    argv.push_back(key.data());
    lengths.push_back(key.size());
    argv.push_back(value.data());
    lengths.push_back(value.size());
  }
  if (item->entries.empty()) {
    argv.push_back(empty_item_field.data());
    lengths.push_back(empty_item_field.size());
    argv.push_back("");
    lengths.push_back(0);
  }
  reply_ptr r;
  {
    std::lock_guard<std::mutex> hold(producer_mutex_);
    // A connection that served before may have died since (Redis restarted):
    // one fresh attempt, so that add_work fails only when Redis is really gone.
    const bool fresh = !producer_.is_open();
    try {
      if (fresh) producer_.open(settings_.address, password_);
      r = producer_.command(argv, lengths);
    } catch (const connection_lost& first) {
      if (fresh) throw std::runtime_error("redis at " + settings_.address + " unreachable: " + first.reason);
      try {
        producer_.open(settings_.address, password_);
        r = producer_.command(argv, lengths);
      } catch (const connection_lost& again) {
        throw std::runtime_error("redis at " + settings_.address + " unreachable: " + again.reason);
      }
    }
  }
  if (is_error(r.get())) throw std::runtime_error("redis refused the item: " + std::string(text(r.get())));
  free_work_item(item);
}

std::uint64_t redis_queue::size() const {
  std::lock_guard<std::mutex> hold(producer_mutex_);
  reply_ptr r;
  try {
    if (!producer_.is_open()) producer_.open(settings_.address, password_);
    r = producer_.command({"XINFO", "GROUPS", settings_.stream});
  } catch (const connection_lost& lost) {
    throw std::runtime_error("redis at " + settings_.address + " unreachable: " + lost.reason);
  }
  if (r->type != REDIS_REPLY_ARRAY) throw std::runtime_error("XINFO GROUPS: " + std::string(text(r.get())));
  // Each group is a flat list of names and values; "lag" is nil when Redis
  // cannot tell (after deletions in the middle of the stream).
  for (std::size_t g = 0; g < r->elements; ++g) {
    const redisReply* info = r->element[g];
    bool ours = false;
    long long lag = 0;
    for (std::size_t i = 0; i + 1 < info->elements; i += 2) {
      const std::string_view name = text(info->element[i]);
      const redisReply* value = info->element[i + 1];
      if (name == "name") ours = value->type == REDIS_REPLY_STRING && text(value) == settings_.group;
      if (name == "lag" && value->type == REDIS_REPLY_INTEGER) lag = value->integer;
    }
    if (ours) return lag > 0 ? static_cast<std::uint64_t>(lag) : 0;
  }
  return 0;
}

void redis_queue::interrupt() {
  interrupted_.store(true);
  stopping_->set();
  // Workers blocked in XREADGROUP return at once.
  std::lock_guard<std::mutex> hold(producer_mutex_);
  for (auto& c : consumers_) {
    const long long id = c->client_id.load();
    if (id < 0) continue;
    try {
      if (!producer_.is_open()) producer_.open(settings_.address, password_);
      producer_.command({"CLIENT", "UNBLOCK", std::to_string(id)});
    } catch (const connection_lost&) {
      return;  // the workers' own connections fail as well, or their wait ends on its own
    }
  }
}

void redis_queue::connect(consumer& c) {
  c.client_id.store(-1);
  c.link.open(settings_.address, password_);
  reply_ptr r = c.link.command({"CLIENT", "ID"});
  if (r->type == REDIS_REPLY_INTEGER) c.client_id.store(r->integer);
  c.check_own = true;
}

void redis_queue::lost(consumer& c, const connection_lost& why) {
  c.link.close();
  c.client_id.store(-1);
  if (c.broken) return;
  c.broken = true;
  if (!outage_.exchange(true)) {
    try {
      debug_log("queue: redis at " + settings_.address + " lost (" + why.reason + "); retrying");
    } catch (...) {
    }
  }
}

void redis_queue::back(consumer& c) {
  c.backoff_ms = first_backoff_ms;
  if (!c.broken) return;
  c.broken = false;
  if (outage_.exchange(false)) {
    try {
      debug_log("queue: redis at " + settings_.address + " back");
    } catch (...) {
    }
  }
}

void redis_queue::pause(consumer& c) {
  stopping_->wait_for(c.backoff_ms);
  c.backoff_ms = std::min(c.backoff_ms * 2, max_backoff_ms);
}

// One entry for the consumer, or false when none came within the wait.
// Throws connection_lost; an error reply (Redis still loading its data, the
// group gone) counts as a lost connection too: waited out the same way.
bool redis_queue::next_entry(consumer& c, entry& e) {
  if (c.check_own) {
    // Entries this consumer took before, if a reply was lost on the way.
    reply_ptr r = c.link.command({"XREADGROUP", "GROUP", settings_.group, c.name, "COUNT", "1", "STREAMS",
                                  settings_.stream, "0"});
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 && r->element[0]->elements == 2 &&
        r->element[0]->element[1]->elements > 0)
      return read_entry(r->element[0]->element[1]->element[0], e);
    if (!is_error(r.get())) {
      c.check_own = false;
      return false;
    }
    if (starts_with(r.get(), "NOGROUP")) create_group(c.link);
    throw connection_lost{std::string(text(r.get())), EPROTO};
  }
  const auto now = clock_type::now();
  if (now >= c.next_claim) {
    c.next_claim = now + claim_every;
    reply_ptr r = c.link.command({"XAUTOCLAIM", settings_.stream, settings_.group, c.name, reclaim_after_text_,
                                  c.claim_cursor, "COUNT", "1"});
    if (r->type == REDIS_REPLY_ARRAY && r->elements >= 2) {
      c.claim_cursor.assign(text(r->element[0]));
      if (r->element[1]->elements > 0 && read_entry(r->element[1]->element[0], e)) {
        c.next_claim = now;  // there may be more
        return true;
      }
    } else if (starts_with(r.get(), "NOGROUP")) {
      create_group(c.link);
    }
  }
  reply_ptr r = c.link.command({"XREADGROUP", "GROUP", settings_.group, c.name, "COUNT", "1", "BLOCK",
                                std::to_string(block_ms), "STREAMS", settings_.stream, ">"});
  if (r->type == REDIS_REPLY_NIL) return false;
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 && r->element[0]->elements == 2 &&
      r->element[0]->element[1]->elements > 0)
    return read_entry(r->element[0]->element[1]->element[0], e);
  if (is_error(r.get())) {
    if (starts_with(r.get(), "NOGROUP")) create_group(c.link);
    if (starts_with(r.get(), "UNBLOCKED")) return false;
    throw connection_lost{std::string(text(r.get())), EPROTO};
  }
  return false;
}

std::size_t redis_queue::take(std::size_t worker, work_item** out, std::size_t) {
  consumer& c = *consumers_[worker];
  for (;;) {
    if (interrupted_.load()) throw threadutil::semaphore_interrupted{};
    try {
      if (!c.link.is_open()) connect(c);
      entry e;
      const bool got = next_entry(c, e);
      back(c);
      if (!got) continue;
      if (!e.item) {
        // Deleted while pending: nothing to hand out, only to acknowledge.
        acknowledge(c, e.id);
        continue;
      }
      c.held = std::move(e.id);
      out[0] = e.item;
      return 1;
    } catch (const connection_lost& why) {
      lost(c, why);
      pause(c);
    }
  }
}

void redis_queue::acknowledge(consumer& c, const std::string& id) {
  // In one round trip; XDEL so that the stream does not grow without bound.
  auto replies = c.link.pipeline({{"XACK", settings_.stream, settings_.group, id}, {"XDEL", settings_.stream, id}});
  for (const auto& r : replies)
    if (is_error(r.get())) throw connection_lost{std::string(text(r.get())), EPROTO};
}

void redis_queue::handled(std::size_t worker) {
  consumer& c = *consumers_[worker];
  if (c.held.empty()) return;
  for (;;) {
    try {
      if (!c.link.is_open()) connect(c);
      acknowledge(c, c.held);
      back(c);
      c.held.clear();
      return;
    } catch (const connection_lost& why) {
      lost(c, why);
      // At a stop with Redis gone the entry stays pending: another
      // instance, or the next start, claims it after reclaim_after.
      if (interrupted_.load()) {
        c.held.clear();
        return;
      }
      pause(c);
    }
  }
}

}  // namespace

std::unique_ptr<work_source> make_redis_queue(const redis_settings& settings) {
  return std::make_unique<redis_queue>(settings);
}
