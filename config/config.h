#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

// The optional queue element. Values are kept as written; the engine checks
// them at start, so that a wrong one fails the start with its reason.
struct queue_config {
  std::string type = "memory";                // memory or redis
  std::string address = "127.0.0.1:6379";     // host:port, or an absolute unix socket path
  std::string stream = "quillmoor";
  std::string group = "quillmoor";
  std::uint64_t reclaim_after = 60000;        // ms, never below 1000
  std::string password_file;                  // empty: no authentication
  std::string role = "both";                  // both, or consumer (no on_wake)
};

// The service's configuration: one process-wide record, written only by
// load_config and read-only once the engine starts.
struct service_config {
  std::uint64_t wake_interval = 1000;  // ms, never below 1000
  std::uint64_t worker_num = 5;        // never 0
  std::string script_path;             // as the parser delivers it (UTF-8)
  queue_config queue;                  // the defaults when the file has no queue element
};

extern service_config configuration;

// A configuration whose structure is rejected.
class load_exception : public std::domain_error {
 public:
  explicit load_exception(const std::string& message) : std::domain_error(message) {}
};

// Reads the file into `configuration`. Throws MXML::SyntaxException or
// load_exception; the record keeps what was read before the failure.
void load_config(const std::string& path);
