#include "platform/debug_output.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

// One write keeps concurrent lines whole. errno is kept so that a caller
// about to report its own last error code still finds it.
void write_line(const char* line, std::size_t length) {
  const int saved_errno = errno;
  while (write(STDERR_FILENO, line, length) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

bool find_journal() {
  const int saved_errno = errno;
  bool journal = false;
  if (const char* stream = std::getenv("JOURNAL_STREAM")) {
    unsigned long long device = 0, inode = 0;
    char end = 0;
    struct stat st{};
    journal = std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
              static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
  }
  errno = saved_errno;
  return journal;
}

}  // namespace

bool standard_error_is_journal() {
  static const bool journal = find_journal();
  return journal;
}

void write_debug_line(const char* line) { write_line(line, std::strlen(line)); }

void write_debug_error_line(const char* line) {
  if (!standard_error_is_journal()) {
    write_line(line, std::strlen(line));
    return;
  }
  // The journal reads a priority at the start of every line it gets, so a
  // message of several lines is marked on each.
  std::string marked = "<3>";
  try {
    for (const char* c = line; *c; ++c) {
      marked += *c;
      if (*c == '\n' && c[1] != '\0') marked += "<3>";
    }
  } catch (...) {
    write_line(line, std::strlen(line));
    return;
  }
  write_line(marked.data(), marked.size());
}

}  // namespace platform
