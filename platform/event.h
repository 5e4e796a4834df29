#pragma once
#include <cstdint>
#include <memory>

namespace platform {

// A manual-reset event: once set it stays set and releases every present and
// later wait. Any thread may set or wait; destruction must not overlap either.
class event {
 public:
  // A new unnamed, non-signalled event, or nullptr when the OS cannot make one.
  static std::unique_ptr<event> create();

  ~event();
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  // Signals the event; false when the OS call fails.
  bool set();
  // Waits with no time limit until the event is set.
  void wait();
  // Waits at most `milliseconds` (below 0xFFFFFFFF, which Windows reads as
  // no limit); true when the event is set, false on time-out.
  bool wait_for(std::uint32_t milliseconds);

  struct impl;

 private:
  explicit event(impl* p) : impl_(p) {}
  impl* impl_;
};

}  // namespace platform
