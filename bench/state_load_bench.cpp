// Times loading a script into one prepared state, the unit that start-up
// pays once per state: prints the mean seconds per load for each of five
// samples, so a worker's share of start-up can be set against it.
//
//   state_load_bench SCRIPT [LOADS_PER_SAMPLE]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "script/script_state.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: state_load_bench SCRIPT [LOADS_PER_SAMPLE]\n");
    return 2;
  }
  const int loads = argc > 2 ? std::atoi(argv[2]) : 200;
  for (int sample = 0; sample < 5; ++sample) {
    // States stay alive until the sample ends, as the engine keeps them.
    std::vector<std::unique_ptr<script_state>> states;
    states.reserve(static_cast<std::size_t>(loads));
    const auto start = std::chrono::steady_clock::now();
    try {
      for (int i = 0; i < loads; ++i) states.push_back(std::make_unique<script_state>(argv[1]));
    } catch (const script_load_error& e) {
      std::fprintf(stderr, "state_load_bench: load failed with code %d\n", static_cast<int>(e.code));
      return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.9f\n", took.count() / loads);
  }
  return 0;
}
