#pragma once

namespace platform {

// Ends the process at once with `status`, from any thread, while other
// threads may still run: buffered C output is flushed, and then nothing else
// of the process runs (no atexit handler, no static destructor), so no thread
// meets an object destroyed under it. On POSIX the status is 8 bits: 0 stays
// 0, 1 to 255 stay as they are, anything else becomes 255 rather than wrap
// to a success.
// The hook set with set_process_end_hook runs first, once, on the calling
// thread.
[[noreturn]] void end_process_now(int status);

// What must still happen when the process ends that way: the service host
// reports the service stopped with the status. The hook may run on any
// thread; it must not wait for other threads.
using process_end_hook = void (*)(int status);
void set_process_end_hook(process_end_hook hook);

}  // namespace platform
