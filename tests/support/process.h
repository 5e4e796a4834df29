#pragma once
// Runs the real quillmoor binary for end-to-end tests (POSIX only).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class child_process {
 public:
  // Starts `args` with standard error going to stderr_path (or to stderr_fd
  // when that is not negative) and extra environment entries NAME=value.
  child_process(const std::vector<std::string>& args, const std::string& stderr_path,
                const std::vector<std::string>& env = {}, int stderr_fd = -1) {
    pid_ = fork();
    if (pid_ == 0) {
      int err = stderr_fd >= 0 ? stderr_fd : open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      unsetenv("NOTIFY_SOCKET");
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~child_process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  void signal(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The wait status once the process ended within the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!status_) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // Exit code, or 128 + signal number when a signal ended it; -1 on time-out.
  int exit_code(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto s = wait_exit(deadline);
    if (!s) return -1;
    if (WIFEXITED(*s)) return WEXITSTATUS(*s);
    return 128 + WTERMSIG(*s);
  }

  bool running() {
    if (status_) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A bound datagram socket standing in for systemd's notification socket.
class notify_socket {
 public:
  explicit notify_socket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~notify_socket() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Every message received so far, without blocking.
  std::vector<std::string>& messages() {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      received_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  std::string path_;
  int fd_;
  std::vector<std::string> received_;
};

}  // namespace testing_support
