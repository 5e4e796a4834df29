#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

// The service's configuration: one process-wide record, written only by
// load_config and read-only once the engine starts.
struct service_config {
  std::uint64_t wake_interval = 1000;  // ms, never below 1000
  std::uint64_t worker_num = 5;        // never 0
  std::string script_path;             // as the parser delivers it (UTF-8)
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
