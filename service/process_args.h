#pragma once
#include <cstdint>

// The copy of the process arguments made by the service host before the
// dispatcher starts; values[1] is the configuration path. Freed by the host
// when the service finishes.
struct process_arguments {
  std::int32_t count = 0;
  char** values = nullptr;
};

extern process_arguments process_args;
