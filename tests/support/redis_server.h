#pragma once
// A redis-server of the test's own on 127.0.0.1, a free port and a scratch
// folder, ended by the test; and a small client to look into it (POSIX only).
#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

inline std::string redis_server_binary() {
  for (const char* path : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

// A port that nothing listens on right now.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

struct redis_reply_free {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using redis_reply = std::unique_ptr<redisReply, redis_reply_free>;

class redis_server {
 public:
  // aof: appendonly with a sync at every write, so that a killed server
  // keeps every entry it accepted. Extra arguments go to redis-server.
  explicit redis_server(bool aof = false, std::vector<std::string> extra = {})
      : port_(free_port()), aof_(aof), extra_(std::move(extra)) {
    start();
  }
  ~redis_server() {
    stop(SIGKILL);
    if (client_) redisFree(client_);
  }
  redis_server(const redis_server&) = delete;
  redis_server& operator=(const redis_server&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts it (again, on the same port and folder) and waits until it answers.
  void start() {
    std::vector<std::string> args{redis_server_binary(), "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                  "--dir", dir_.path().string(), "--save", "", "--daemonize", "no",
                                  "--logfile", dir_.file("redis.log"), "--appendonly", aof_ ? "yes" : "no",
                                  "--appendfsync", "always"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies leaves no server behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (!wait_until([this] { return ping(); }, std::chrono::seconds(30))) {
      stop(SIGKILL);
      throw std::runtime_error("redis-server did not answer on " + address());
    }
  }

  // Ends it with the signal and reaps it.
  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (client_) redisFree(client_);
    client_ = nullptr;
  }

  // One command through the test's own connection; nullptr when it fails.
  redis_reply command(const std::vector<std::string>& args) {
    if (!client_) {
      client_ = redisConnect("127.0.0.1", port_);
      if (!client_ || client_->err) {
        if (client_) redisFree(client_);
        client_ = nullptr;
        return nullptr;
      }
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(client_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (!r) {
      redisFree(client_);
      client_ = nullptr;
    }
    return redis_reply(r);
  }

  // An integer reply, or -1.
  long long integer(const std::vector<std::string>& args) {
    auto r = command(args);
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }

  // Entries in the stream, and entries handed out and not acknowledged.
  long long length(const std::string& stream) { return integer({"XLEN", stream}); }
  long long pending(const std::string& stream, const std::string& group) {
    auto r = command({"XPENDING", stream, group});
    return r && r->type == REDIS_REPLY_ARRAY && r->elements > 0 ? r->element[0]->integer : -1;
  }

 private:
  // Answering: anything but "still loading" (a server with a password
  // answers NOAUTH).
  bool ping() {
    auto r = command({"PING"});
    return r && !(r->type == REDIS_REPLY_ERROR && std::string(r->str, r->len).rfind("LOADING", 0) == 0);
  }

  temp_dir dir_;
  int port_;
  bool aof_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  redisContext* client_ = nullptr;
};

}  // namespace testing_support
