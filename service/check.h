#pragma once
#include <string>

// quillmoor --check CONFIG: reads the configuration with the service's own
// loader, prints the values in force and what the loader ignored, loads the
// script into one state as a worker would (its top-level code runs once) and
// looks for on_wake and on_work. Returns the exit status: 0 when the service
// would start, 1 when it would not. Runs on the calling thread before any
// service or engine exists; uses the process-wide configuration record.
int run_check(const std::string& config_path);
