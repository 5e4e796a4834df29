/*
 * Handles console options before any service work. run_command_line answers help, version and
 * check itself, and returns status 2 with the usage line for any other argument starting with a
 * dash. Any other first argument is left to the service. failed_start_advice builds the line a
 * failed start prints, quoted by shell_word so it can be pasted.
 */
#include "service/command_line.h"

#include <cstdio>
#include <cstring>

#include "service/check.h"

#ifndef QUILLMOOR_VERSION
// Used when the build defines no version, so --version still prints a line.
#define QUILLMOOR_VERSION "unknown"
#endif

namespace {

constexpr const char* usage_line = "usage: quillmoor CONFIG | --check CONFIG | -t CONFIG | --help | --version\n";

constexpr const char* help_text =
    "usage: quillmoor CONFIG\n"
    "       quillmoor --check CONFIG    (or -t CONFIG)\n"
    "       quillmoor --help | --version\n"
    "\n"
    "Runs the Lua script named in the XML configuration CONFIG as a service: a wake\n"
    "thread calls on_wake every wake_interval ms, worker_num workers call on_work for\n"
    "every item that add_work queues. Started by the service manager (systemd, or the\n"
    "Windows service control manager), or in a terminal.\n"
    "\n"
    "  --check CONFIG, -t CONFIG\n"
    "      Reads CONFIG as the service would and prints the values in force\n"
    "      (wake_interval, worker_num, the script path and where it resolves from\n"
    "      the current directory), warns about what the service ignores but you\n"
    "      probably meant, then loads the script into one Lua state as a worker\n"
    "      does (its top-level code runs, once) and looks for on_wake and on_work.\n"
    "      Exit status 0 when the service would start, 1 when it would not.\n"
    "  --help, -h\n"
    "      This text.\n"
    "  --version\n"
    "      The version.\n";

int usage_error(const std::string& what) {
  std::fputs(("quillmoor: " + what + "\n").c_str(), stderr);
  std::fputs(usage_line, stderr);
  return 2;
}

// Quoted for a POSIX shell when it needs to be, so the advice can be pasted.
std::string shell_word(const std::string& s) {
  // A word made only of these characters stays bare; an empty word still gets quotes, as '', so it
  // survives as one argument.
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:=@%+,-") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  // Inside single quotes a quote is closed, escaped and reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<int> run_command_line(int argc, char** argv) {
  // Fewer than two arguments, or a first argument without a leading dash, fall through to the
  // service.
  if (argc < 2 || argv[1][0] != '-') return std::nullopt;
  const std::string option = argv[1];
  if (option == "--help" || option == "-h") {
    std::fputs(help_text, stdout);
    return 0;
  }
  if (option == "--version") {
    std::fputs("quillmoor " QUILLMOOR_VERSION "\n", stdout);
    return 0;
  }
  if (option == "--check" || option == "-t") {
    if (argc < 3) return usage_error(option + " needs the configuration file");
    // Exactly one configuration is taken: "--check a b" is refused rather than ignoring b.
    if (argc > 3) return usage_error(std::string("unexpected argument '") + argv[3] + "'");
    return run_check(argv[2]);
  }
  return usage_error("unknown option '" + option + "'");
}

std::string failed_start_advice(int argc, char** argv) {
  // An absent or empty program name falls back to the fixed name, so the advice still reads as a
  // command.
  const std::string program = shell_word(argc > 0 && argv[0] && argv[0][0] ? argv[0] : "quillmoor");
  if (argc < 2) return "no configuration file was given; run " + program + " --help";
  return "for the reason run: " + program + " --check " + shell_word(argv[1]);
}
