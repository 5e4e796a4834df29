#include "service/status_report.h"

#include <chrono>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "platform/service.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto refresh_period = std::chrono::seconds(1);

// What the running line shows now, and since when; the drain's last handled
// count. Used by the thread taking controls, and by the service main thread
// before any control is accepted.
std::mutex shown_mutex;
engine_counts shown;
clock_type::time_point shown_at;
std::uint64_t drain_handled = 0;

std::string running_text(const engine_counts& c) {
  return "running: " + std::to_string(c.queued) + " queued, " + std::to_string(c.handled) + " handled, " +
         std::to_string(c.errors) + " errors";
}

std::string stop_text(const engine_counts& c) {
  return "stop pending: " + std::to_string(c.added - c.handled) + " left to drain";
}

void on_state_loaded(std::uint64_t loaded, std::uint64_t total) {
  try {
    const std::string text =
        "start pending: " + std::to_string(loaded) + " of " + std::to_string(total) + " states loaded";
    platform::set_status_detail(platform::service_start_pending, text.c_str(), true, progress_extension_ms);
  } catch (...) {
  }
}

// Only a drain that moved on renews the timeout: one that stalls is left to it.
void on_draining(const engine_counts& counts) {
  try {
    std::lock_guard<std::mutex> guard(shown_mutex);
    if (counts.handled == drain_handled) return;
    drain_handled = counts.handled;
    platform::set_status_detail(platform::service_stop_pending, stop_text(counts).c_str(), true,
                                progress_extension_ms);
  } catch (...) {
  }
}

// The refresh of the running line, on the thread that takes controls.
int refresh_running_status() {
  try {
    engine_counts now;
    if (!engine_read_counts(now)) return -1;
    std::lock_guard<std::mutex> guard(shown_mutex);
    if (now == shown) {
      // Nothing changed: sleep until something does. A change between the
      // two reads is seen by the second.
      engine_notice_next_change(platform::wake_status_refresh);
      if (!engine_read_counts(now) || now == shown) return -1;
    }
    const auto since = clock_type::now() - shown_at;
    if (since < refresh_period) {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(refresh_period - since).count()) + 1;
    }
    shown = now;
    shown_at = clock_type::now();
    platform::set_status_detail(platform::service_running, running_text(now).c_str(), true, 0);
    // Look again after a period: counts that change often are shown once a period.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(refresh_period).count());
  } catch (...) {
    return -1;
  }
}

}  // namespace

void install_status_reports() {
  engine_progress.state_loaded = on_state_loaded;
  engine_progress.draining = on_draining;
  platform::set_status_refresh(refresh_running_status);
}

void prepare_running_status() {
  try {
    engine_counts now;
    if (!engine_read_counts(now)) return;
    std::lock_guard<std::mutex> guard(shown_mutex);
    shown = now;
    shown_at = clock_type::now();
    platform::set_status_detail(platform::service_running, running_text(now).c_str(), false, 0);
  } catch (...) {
  }
}

void prepare_stop_status() {
  try {
    engine_counts now;
    if (!engine_read_counts(now)) return;
    std::lock_guard<std::mutex> guard(shown_mutex);
    drain_handled = now.handled;
    platform::set_status_detail(platform::service_stop_pending, stop_text(now).c_str(), false, 0);
  } catch (...) {
  }
}
