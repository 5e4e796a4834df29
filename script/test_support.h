#pragma once
// Helpers shared by the script host's tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "script/work_item.h"

namespace script_test {

using entries = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under /tmp, removed at the end. Kept short so that Lua's
// chunk names (cut at 60 characters) hold the whole path.
class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/qmXXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~temp_dir() { std::filesystem::remove_all(path_); }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Writes text to a file in the folder and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Installs a work_sink that keeps every item, and clears work_sink again.
class item_collector {
 public:
  item_collector() {
    // Owns the item before anything can throw: a sink frees what it cannot queue.
    work_sink = [this](work_item* item) {
      std::unique_ptr<work_item> owned(item);
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(owned));
    };
  }
  ~item_collector() { work_sink = nullptr; }
  item_collector(const item_collector&) = delete;
  item_collector& operator=(const item_collector&) = delete;

  std::vector<std::unique_ptr<work_item>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(items_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<work_item>> items_;
};

// Redirects standard error into a pipe until finish(), which returns what was
// written. A reader thread drains the pipe so that writers never block.
class stderr_capture {
 public:
  stderr_capture() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
      close(fd);
    });
  }
  ~stderr_capture() { finish(); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  const std::string& finish() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end
      close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace script_test
