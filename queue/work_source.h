#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct work_item;

// Where the engine puts work and where its workers take it from: the
// in-process work_queue, or a queue shared by several processes (redis/).
// The engine holds one, built at start and destroyed after every thread has
// ended. push, size and interrupt may be called from any thread; take and
// handled for worker index i only from worker thread i.
class work_source {
 public:
  virtual ~work_source() = default;

  // Stores the item and takes its ownership. On any throw nothing was stored
  // and the item is still the caller's.
  virtual void push(work_item* item) = 0;
  // Blocks until work is there; gives up to `max` items, which the caller
  // then owns. Throws threadutil::semaphore_interrupted once interrupted and
  // nothing more is to be taken by this worker.
  virtual std::size_t take(std::size_t worker, work_item** out, std::size_t max) = 0;
  // The items of worker's last take are handled (also when on_work failed).
  virtual void handled(std::size_t worker) = 0;
  // Items stored and not yet taken; may be out of date when it returns.
  virtual std::uint64_t size() const = 0;
  // Workers take no new work once what is theirs to take is gone.
  virtual void interrupt() = 0;
};

// A work source that cannot be built: the reason, and the system error code
// that the failed start reports (0 when there is none).
struct work_source_error : std::runtime_error {
  work_source_error(std::uint32_t error_code, const std::string& reason)
      : std::runtime_error(reason), code(error_code) {}
  std::uint32_t code;
};
