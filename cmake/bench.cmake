# Benchmarks, built from bench/: Google Benchmark programs, one per subject,
# and the helper programs of the end-to-end benchmark (scripts/bench.sh).
find_package(benchmark REQUIRED)

# quillmoor_bench(name source... LIBS lib...)
function(quillmoor_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

quillmoor_bench(queue_bench bench/queue_bench.cpp LIBS qm_queue)

# Time to build a script state, the per-worker cost of a start.
add_executable(state_load_bench bench/state_load_bench.cpp)
target_link_libraries(state_load_bench PRIVATE qm_script)
