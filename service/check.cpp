/*
 * Checks a configuration the way the service would load it, without starting the service.
 * run_check opens the file and loads it with load_config, turning each kind of load failure into
 * one error line. It then prints the values in force and the reviewer's warnings, and checks
 * worker_num, the queue and the script. Values go to standard output and problems to standard
 * error. A later failed check only clears ok, so every problem is printed before the single
 * verdict line.
 */
#include "service/check.h"


#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/config_check.h"
#include "engine/engine.h"
#include "platform/debug_output.h"
#include "script/script_state.h"
#include "script/work_item.h"
#include "xml/mxml.h"

namespace {

// Values on standard output; warnings and errors on standard error, with the
// journal's priority when that is where standard error goes (a check run as
// ExecStartPre=).
void say(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Standard output is flushed first so lines keep their written order when both streams land in one
// place. The priority prefix is added only when standard error is the journal.
void complain(const char* priority, const char* kind, const std::string& text) {
  std::fflush(stdout);
  const std::string prefix = platform::standard_error_is_journal() ? priority : "";
  std::fputs((prefix + kind + ": " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}
void warning(const std::string& text) { complain("<4>", "warning", text); }
void error(const std::string& text) { complain("<3>", "error", text); }

// Top-level add_work calls are allowed: in the check the items are counted and dropped.
std::uint64_t top_level_items = 0;
// Installed as work_sink only while the script's top-level code runs, so each add_work there is
// counted and its item freed at once instead of queued.
void count_and_drop(work_item* item) {
  ++top_level_items;
  free_work_item(item);
}

bool check_script(const service_config& config) {
  if (config.script_path.empty()) {
    error("the configuration names no script: add <script path=\"...\"/> inside <setting>");
    return false;
  }
  std::string message;
  // Set before the state is made, since its top-level code runs while script_state is built. It is
  // reset on both the success and the exception path, so no later code hands items here.
  work_sink = count_and_drop;
  try {
    script_state state(config.script_path, &message);
    work_sink = nullptr;
    // With worker_num 4 the line says the code runs 5 times.
    say("script loaded: its top-level code ran once here, and runs " + std::to_string(1 + config.worker_num) +
        " times (1 + worker_num) when the service starts");
    if (top_level_items > 0)
      say("top-level code queued " + std::to_string(top_level_items) + " item(s) in this one state");
    const std::string wake = state.global_type("on_wake");
    const std::string work = state.global_type("on_work");
    if (wake != "function") warning("on_wake is not a function (" + wake + "): every wake will log an error line");
    if (work != "function") warning("on_work is not a function (" + work + "): every item will log an error line");
    return true;
  } catch (const script_load_error& e) {
    work_sink = nullptr;
    // Code 1 is reported as a state that could not be created, without the loader's message; any
    // other code shows that message.
    if (e.code == 1) {
      error("cannot create a Lua state (not enough memory)");
    } else {
      error("the script does not load: " + message);
    }
  }
  return false;
}

}  // namespace

int run_check(const std::string& config_path) {
  {
    // Opened in its own scope only to tell a file that cannot be opened apart from one the loader
    // rejects. The stream is closed again before load_config reads the file.
    std::ifstream file(config_path);
    if (!file) {
      error("cannot open the configuration " + config_path + ": " + std::strerror(errno));
      say("quillmoor: the service would not start");
      return 1;
    }
  }
  bool ok = true;
  try {
    load_config(config_path);
  } catch (const MXML::SyntaxException& e) {
    error(config_path + ":" + syntax_error_text(e));
    ok = false;
  } catch (const load_exception& e) {
    // With a refused element, the error gives its line and tag, the loader's message and a
    // name_hint against "setting"; without one, the message alone.
    const config_review review = review_config(config_path);
    if (review.rejected) {
      error(config_path + ":" + std::to_string(review.rejected->line) + ": <" + review.rejected->text +
            "> where <setting> must be: " + e.what() + name_hint(review.rejected->text, {"setting"}));
    } else {
      error(config_path + ": " + e.what());
    }
    ok = false;
  } catch (const std::exception& e) {
    error(config_path + ": " + e.what());
    ok = false;
  }
  if (!ok) {
    say("quillmoor: the service would not start");
    return 1;
  }

  for (const auto& note : review_config(config_path).warnings)
    warning(config_path + ":" + std::to_string(note.line) + ": " + note.text);

  const service_config& config = configuration;
  say("configuration: " + config_path);
  say("wake_interval: " + std::to_string(config.wake_interval) + " ms");
  say("worker_num: " + std::to_string(config.worker_num));
  say("script path: " + config.script_path);
  if (!config.script_path.empty()) {
    std::error_code ec;
    // absolute works from this process's current directory, which may differ from the service's. A
    // failure shows as text in place of the path instead of ending the check.
    const auto resolved = std::filesystem::absolute(std::filesystem::path(config.script_path), ec);
    say("script resolves to: " + (ec ? std::string("(cannot tell: ") + ec.message() + ")" : resolved.lexically_normal().string()) +
        (std::filesystem::path(config.script_path).is_absolute() ? "" : " (relative: resolved from the current directory here; the service resolves it from its own working directory)"));
  }

  if (config.worker_num > max_worker_num) {
    error("worker_num " + std::to_string(config.worker_num) + " is above " + std::to_string(max_worker_num) +
          ": the start would fail");
    ok = false;
  }
  const queue_config& queue = config.queue;
  // A redis queue adds its address, stream, group and role, e.g. "queue: redis at host:6379,
  // stream s, group g, role both"; any other type shows alone.
  say("queue: " + queue.type + (queue.type == "redis" ? " at " + queue.address + ", stream " + queue.stream +
                                                            ", group " + queue.group + ", role " + queue.role
                                                      : ""));
  if (queue.type != "memory" && queue.type != "redis") {
    error("queue type \"" + queue.type + "\" is unknown (memory or redis): the start would fail");
    ok = false;
  }
  if (queue.role != "both" && queue.role != "consumer") {
    error("queue role \"" + queue.role + "\" is unknown (both or consumer): the start would fail");
    ok = false;
  }
  if (queue.type == "redis")
    say("the check does not connect to Redis: an unreachable one fails the start with exit code 111");
  // The script is loaded even after earlier failures, so its errors show in the same run.
  if (!check_script(config)) ok = false;

  if (!ok) {
    say("quillmoor: the service would not start");
    return 1;
  }
  say("quillmoor: the service would start");
  return 0;
}
