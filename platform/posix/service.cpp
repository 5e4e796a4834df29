#include "platform/service.h"

#include "platform/debug_output.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

// On POSIX the process is the service and its supervisor (systemd, a
// terminal, a test) is the service manager: SIGTERM and SIGINT are the stop
// control, SIGHUP an interrogation, and status reports go to sd_notify when
// NOTIFY_SOCKET is set. Controls are taken on the main thread, as on Windows.

namespace platform {
namespace {

std::atomic<control_handler_function> control_handler{nullptr};
// Whether the last report accepts controls; until it does, controls are held.
std::atomic<bool> controls_accepted{false};
std::atomic<bool> service_finished{false};
std::atomic<std::uint32_t> stopped_exit_code{0};
// Whether the service ever ran: only a failed start gets the advice.
std::atomic<bool> ever_running{false};
std::string failed_start_advice;
std::atomic<status_refresh_function> status_refresh{nullptr};
// The detail shown instead of the bare state name, for one state.
std::mutex detail_mutex;
std::uint32_t detail_state = 0;
std::string detail_text;
// Wakes the main thread: a control signal came, controls became accepted, or
// service main ended. Written from signal handlers too.
std::atomic<int> wake_fd{-1};
// Set by the signal handlers, taken by the main thread.
std::atomic<bool> stop_signalled{false};
std::atomic<bool> interrogate_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "signal handlers need lock-free atomics");

// Async-signal-safe: an eventfd write and errno kept.
void wake_main_thread() {
  const int fd = wake_fd.load();
  if (fd < 0) return;
  const int saved_errno = errno;
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

// The handlers only note the control and wake the main thread, which acts.
void note_control(int signal_number) {
  (signal_number == SIGHUP ? interrogate_signalled : stop_signalled).store(true);
  wake_main_thread();
}

// Keeps SIGPIPE from killing the service: a write to a closed reader fails
// with EPIPE instead.
void ignore_signal(int) {}

bool catch_signal(int signal_number, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarted: a control must not make a script's read or write fail.
  action.sa_flags = SA_RESTART;
  return sigaction(signal_number, &action, nullptr) == 0;
}

struct service_thread_start {
  service_main_function main;
  const char* name;
};

void* run_service_main(void* p) {
  auto* start = static_cast<service_thread_start*>(p);
  char* argv[] = {const_cast<char*>(start->name), nullptr};
  start->main(1, argv);
  service_finished.store(true);
  wake_main_thread();
  return nullptr;
}

const char* state_name(std::uint32_t state) {
  switch (state) {
    case service_stopped: return "stopped";
    case service_start_pending: return "start pending";
    case service_stop_pending: return "stop pending";
    case service_running: return "running";
    default: return "unknown";
  }
}

}  // namespace

bool start_service_ctrl_dispatcher(const service_table_entry* table) {
  if (!table || !table[0].name || !table[0].main || table[1].name) {
    errno = EINVAL;
    return false;
  }
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return false;
  // Every thread, and so every program a script starts, begins with an empty
  // mask: a blocked stop signal would be inherited by programs that keep
  // their mask.
  sigset_t none;
  sigemptyset(&none);
  sigset_t previous;
  if (const int rc = pthread_sigmask(SIG_SETMASK, &none, &previous); rc != 0) {
    close(wake_fd);
    wake_fd = -1;
    errno = rc;
    return false;
  }
  // Caught, never ignored: a caught signal returns to its default in a
  // program started with exec, an ignored one stays ignored there.
  if (!catch_signal(SIGPIPE, ignore_signal) || !catch_signal(SIGTERM, note_control) ||
      !catch_signal(SIGINT, note_control) || !catch_signal(SIGHUP, note_control)) {
    const int rc = errno;
    close(wake_fd);
    wake_fd = -1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = rc;
    return false;
  }

  service_thread_start start{table[0].main, table[0].name};
  pthread_t service_thread;
  if (const int rc = pthread_create(&service_thread, nullptr, run_service_main, &start); rc != 0) {
    errno = rc;
    return false;
  }

  // Refreshes only for a service manager that listens: otherwise nothing
  // would read them, and a busy service would wake this thread for nothing.
  const status_refresh_function refresh = std::getenv("NOTIFY_SOCKET") ? status_refresh.load() : nullptr;
  int timeout = -1;
  std::deque<std::uint32_t> held;
  const auto hold = [&held](std::uint32_t control) {
    // A control already held asks nothing new: a flood of signals during a
    // long start holds one entry of each kind, not one per signal.
    if (std::find(held.begin(), held.end(), control) == held.end()) held.push_back(control);
  };
  while (!service_finished.load()) {
    pollfd fd{wake_fd, POLLIN, 0};
    const int ready = poll(&fd, 1, timeout);
    if (ready < 0) continue;  // EINTR
    if (ready > 0) {
      std::uint64_t count;
      while (read(wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    // Signals that came together are taken interrogation first: a stop taken
    // first would refuse the interrogation anyway.
    if (interrogate_signalled.exchange(false)) hold(service_control_interrogate);
    if (stop_signalled.exchange(false)) hold(service_control_stop);
    while (!held.empty() && controls_accepted.load() && !service_finished.load()) {
      const std::uint32_t control = held.front();
      held.pop_front();
      if (auto handler = control_handler.load()) handler(control);
    }
    // Idle, the refresh asks for no time-out: the thread sleeps until a
    // control, or until the engine's counts change.
    timeout = refresh && controls_accepted.load() && !service_finished.load() ? refresh() : -1;
  }
  pthread_join(service_thread, nullptr);
  // The handlers stay: a late signal only wakes nobody. The descriptor stays
  // open for them too; the process ends soon after.

  // The exit status carries what a service manager would have recorded.
  const std::uint32_t code = stopped_exit_code.load();
  if (code != 0) {
    std::string line = "quillmoor: stopped with exit code " + std::to_string(code);
    if (!ever_running.load() && !failed_start_advice.empty()) line += "; " + failed_start_advice;
    // An error for the journal's priorities, like the loops' error lines.
    line = (standard_error_is_journal() ? "<3>" : "") + line + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    exit_process(code);
  }
  return true;
}

status_handle register_service_ctrl_handler(const char* name, control_handler_function handler) {
  if (!name || !handler) {
    errno = EINVAL;
    return nullptr;
  }
  control_handler.store(handler);
  static int handle_token;
  return &handle_token;
}

bool set_service_status(status_handle handle, const service_status& status) {
  if (!handle) {
    errno = EINVAL;
    return false;
  }
  std::string message = "STATUS=";
  {
    std::lock_guard<std::mutex> guard(detail_mutex);
    message += detail_state == status.current_state && !detail_text.empty() ? detail_text
                                                                             : state_name(status.current_state);
  }
  message += "\n";
  switch (status.current_state) {
    case service_running: message += "READY=1\n"; break;
    case service_stop_pending: message += "STOPPING=1\n"; break;
    case service_stopped:
      if (status.win32_exit_code != 0) message += "ERRNO=" + std::to_string(status.win32_exit_code) + "\n";
      break;
    default: break;
  }
  const bool pending = status.current_state == service_start_pending || status.current_state == service_stop_pending;
  if (pending && status.wait_hint > 0)
    message += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(status.wait_hint) * 1000) + "\n";

  if (status.current_state == service_running) ever_running.store(true);
  // Kept even if the report fails: the exit status must still tell.
  if (status.current_state == service_stopped) stopped_exit_code.store(status.win32_exit_code);
  const int rc = sd_notify(0, message.c_str());
  if (rc < 0) {
    errno = -rc;
    return false;
  }
  // As with the Windows service control manager, no control reaches a
  // service whose stop is pending or done: a second stop signal must not
  // report stop pending again, perhaps after stopped.
  controls_accepted.store(status.controls_accepted != 0 && status.current_state != service_stopped &&
                          status.current_state != service_stop_pending);
  wake_main_thread();
  return true;
}

void set_status_detail(std::uint32_t state, const char* text, bool send, std::uint32_t extend_ms) {
  std::string message;
  try {
    std::lock_guard<std::mutex> guard(detail_mutex);
    detail_state = state;
    detail_text = text;
    if (!send) return;
    message = "STATUS=" + detail_text + "\n";
    if (extend_ms > 0) message += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{extend_ms} * 1000) + "\n";
  } catch (...) {
    return;  // no memory for a detail: the state's own report still goes
  }
  const int saved_errno = errno;
  sd_notify(0, message.c_str());
  errno = saved_errno;
}

void set_status_refresh(status_refresh_function refresh) { status_refresh.store(refresh); }

void wake_status_refresh() { wake_main_thread(); }

void set_failed_start_advice(const char* text) { failed_start_advice = text ? text : ""; }

std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

void set_last_error(std::uint32_t code) { errno = static_cast<int>(code); }

std::uint32_t not_supported_error() { return ENOTSUP; }

void exit_process(std::uint32_t exit_code) {
  std::fflush(nullptr);
  // Exit statuses are 8 bits: never let a failure code wrap to success.
  _exit(exit_code == 0 ? 0 : (exit_code > 255 ? 255 : static_cast<int>(exit_code)));
}

}  // namespace platform
