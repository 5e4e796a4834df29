#pragma once
// Reading the service's notify messages as the state reports they carry.
#include <string>
#include <vector>

namespace testing_support {

// A message that only refreshes the status line (counts, start or drain
// progress): a detailed STATUS= without READY=1 or STOPPING=1.
inline bool is_status_refresh(const std::string& message) {
  const auto end = message.find('\n');
  const std::string status = message.substr(0, end);
  return status.rfind("STATUS=", 0) == 0 && status.find(':') != std::string::npos &&
         message.find("READY=1\n") == std::string::npos && message.find("STOPPING=1\n") == std::string::npos;
}

// The state reports among `messages`, each STATUS= cut to the state's name.
inline std::vector<std::string> state_reports(const std::vector<std::string>& messages) {
  std::vector<std::string> reports;
  for (const auto& m : messages) {
    if (is_status_refresh(m)) continue;
    std::string r = m;
    const auto colon = r.find(':');
    const auto end = r.find('\n');
    if (colon != std::string::npos && colon < end) r.erase(colon, end - colon);
    reports.push_back(r);
  }
  return reports;
}

}  // namespace testing_support
