// libFuzzer target: the configuration loader on arbitrary file contents.
//
// Every input must either fill the record or end in one of the loader's two
// exceptions, with the record inside its bounds either way. The first line of
// the input is also fed to the service element's handler as both attribute
// values and checked against a string stream's extraction, the reference for
// the lenient number rule.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <unistd.h>

#include "config/config_parser.h"
#include "xml/mxml.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "config_fuzz: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Expat hands the handlers UTF-8, whatever the document's own encoding.
bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10ffff))) return false;
    if (code >= 0xd800 && code <= 0xdfff) return false;
    i += extra + 1;
  }
  return true;
}

// The reference reading: classic-locale stream extraction, keeping the old
// value when it fails.
std::uint64_t stream_reading(const std::string& text, std::uint64_t old_value) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  std::uint64_t value = 0;
  if (in >> value) return value;
  return old_value;
}

void check_number_rule(const std::string& line) {
  constexpr std::uint64_t starts[][2] = {{7, 4321}, {0, 0}, {UINT64_MAX, 999}};
  for (const auto& start : starts) {
    service_config record;
    record.worker_num = start[0];
    record.wake_interval = start[1];
    config_parse_context context;
    context.position = config_parse_context::in_setting;
    context.config = &record;
    const XML_Char* atts[] = {"worker_num", line.c_str(), "wake_interval", line.c_str(), nullptr};
    config_start_element(&context, "service", atts);

    std::uint64_t worker_num = line.empty() ? 5 : stream_reading(line, start[0]);
    std::uint64_t wake_interval = line.empty() ? 1000 : stream_reading(line, start[1]);
    if (worker_num < 1) worker_num = 1;
    if (wake_interval < 1000) wake_interval = 1000;
    check(record.worker_num == worker_num, "worker_num differs from the stream reading");
    check(record.wake_interval == wake_interval, "wake_interval differs from the stream reading");
    check(context.position == config_parse_context::in_service, "service element not entered");
  }
}

std::string config_path;

void remove_config_file() { std::remove(config_path.c_str()); }

void write_config_file(const std::uint8_t* data, std::size_t size) {
  if (config_path.empty()) {
    // A file in memory when there is one: rewriting a disk file each run
    // waits on the disk (ext4 flushes a truncated file on close).
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(dir) + "/qm-config-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) fail("mkstemp failed");
    close(fd);
    config_path = pattern;
    std::atexit(remove_config_file);
  }
  std::FILE* file = std::fopen(config_path.c_str(), "wb");
  if (file == nullptr) fail("cannot write the configuration file");
  if (size != 0 && std::fwrite(data, 1, size, file) != size) fail("short write");
  if (std::fclose(file) != 0) fail("cannot close the configuration file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check_number_rule(bytes.substr(0, bytes.find_first_of(std::string("\n\0", 2))));

  write_config_file(data, size);
  configuration = service_config{};  // the process-wide record starts fresh for each load
  try {
    load_config(config_path);
  } catch (const load_exception& e) {
    check(std::strcmp(e.what(), "only \"setting\" could exist at root") == 0, "load_exception with another message");
  } catch (const MXML::SyntaxException& e) {
    check(e.what()[0] == '\0', "SyntaxException with a message");
    check(e.error_code > 0, "SyntaxException without an error code");
    check(e.line >= 1, "SyntaxException before the first line");
  } catch (...) {
    fail("an exception of another type left load_config");
  }
  check(!MXML::parse_failed(), "a failed parse stays recorded after load_config");
  check(configuration.wake_interval >= 1000, "wake_interval below 1000");
  check(configuration.worker_num >= 1, "worker_num is 0");
  check(configuration.script_path.find('\0') == std::string::npos, "script_path holds a zero byte");
  check(is_utf8(configuration.script_path), "script_path is not UTF-8");
  return 0;
}
