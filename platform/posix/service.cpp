#include "platform/service.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
// Wakes the main thread when controls become accepted or service main ends.
int wake_fd = -1;

void wake_main_thread() {
  if (wake_fd < 0) return;
  const std::uint64_t one = 1;
  while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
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
  if (!table || !table[0].name || !table[0].main) {
    errno = EINVAL;
    return false;
  }
  // A reader that closes our standard error must not kill the service.
  signal(SIGPIPE, SIG_IGN);

  // Blocked before any thread starts, so every thread inherits the mask and
  // the controls arrive only here, through the signalfd.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  sigaddset(&controls, SIGHUP);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &controls, &previous) != 0) return false;

  const int signal_fd = signalfd(-1, &controls, SFD_CLOEXEC);
  wake_fd = eventfd(0, EFD_CLOEXEC);
  service_thread_start start{table[0].main, table[0].name};
  pthread_t service_thread;
  int rc = (signal_fd < 0 || wake_fd < 0) ? errno : pthread_create(&service_thread, nullptr, run_service_main, &start);
  if (rc != 0) {
    if (signal_fd >= 0) close(signal_fd);
    if (wake_fd >= 0) close(wake_fd);
    wake_fd = -1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = rc;
    return false;
  }

  std::deque<std::uint32_t> held;
  while (!service_finished.load()) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const std::uint32_t control =
            info.ssi_signo == SIGHUP ? service_control_interrogate : service_control_stop;
        // A control already held asks nothing new: a flood of signals during
        // a long start holds one entry of each kind, not one per signal.
        if (std::find(held.begin(), held.end(), control) == held.end()) held.push_back(control);
      }
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      while (read(wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    while (!held.empty() && controls_accepted.load() && !service_finished.load()) {
      const std::uint32_t control = held.front();
      held.pop_front();
      if (auto handler = control_handler.load()) handler(control);
    }
  }
  pthread_join(service_thread, nullptr);
  close(signal_fd);
  close(wake_fd);
  wake_fd = -1;

  // The exit status carries what a service manager would have recorded.
  const std::uint32_t code = stopped_exit_code.load();
  if (code != 0) {
    std::fprintf(stderr, "quillmoor: stopped with exit code %u\n", static_cast<unsigned>(code));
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
  std::string message = std::string("STATUS=") + state_name(status.current_state) + "\n";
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

std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

void exit_process(std::uint32_t exit_code) {
  std::fflush(nullptr);
  // Exit statuses are 8 bits: never let a failure code wrap to success.
  _exit(exit_code == 0 ? 0 : (exit_code > 255 ? 255 : static_cast<int>(exit_code)));
}

}  // namespace platform
