#pragma once
// Small helpers shared by tests: a temporary folder, files, and waiting for a
// condition with a generous deadline instead of sleeping.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class temp_dir {
 public:
  temp_dir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quillmoor-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  // Lua's text-mode files end lines with CR LF on Windows.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Polls pred until it holds or the deadline passes; returns the last result.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A Lua string literal for a path (for scripts written by tests).
inline std::string lua_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Lua prelude for test scripts: DIR, append(name, line), exists(name),
// wait_file(name), count_lines(name), and state_id, the position of this state in the build
// order (0 = main).
inline std::string lua_prelude(const temp_dir& dir) {
  return "DIR = " + lua_quote(dir.path().string()) + R"(
function append(name, line)
  local f = assert(io.open(DIR .. "/" .. name, "a"))
  f:write(line, "\n")
  f:close()
end
function exists(name)
  local f = io.open(DIR .. "/" .. name, "r")
  if f then f:close() return true end
  return false
end
function wait_file(name) while not exists(name) do end end
function count_lines(name)
  local f = io.open(DIR .. "/" .. name, "r")
  if not f then return 0 end
  local n = 0
  for _ in f:lines() do n = n + 1 end
  f:close()
  return n
end
state_id = count_lines("built")
append("built", tostring(state_id))
)";
}

}  // namespace testing_support
