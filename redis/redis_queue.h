#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "queue/work_source.h"

// Where a queue shared through a Redis stream lives, and how to take from it.
struct redis_settings {
  std::string address;        // host:port, or an absolute path to a unix socket
  std::string stream;         // the stream's key
  std::string group;          // the consumer group, created at start when missing
  std::uint64_t reclaim_after;  // ms an entry pends with another consumer before a worker here claims it
  std::string password_file;  // empty: no AUTH
  std::size_t workers;        // worker indexes 0 to workers - 1 take and acknowledge
};

// A work source on a Redis stream with a consumer group: push appends an
// entry (XADD), each worker takes one entry at a time through its own
// connection and acknowledges and deletes it once handled. Interrupting stops
// the taking; what is left in the stream stays there for others.
// Throws work_source_error when Redis cannot be reached or refuses us at
// start, or when this build has no Redis client.
std::unique_ptr<work_source> make_redis_queue(const redis_settings& settings);
