# The end-to-end benchmark's helper programs. Pulled in by scripts/bench.sh
# through CMAKE_PROJECT_INCLUDE, so the build files of the project stay as
# they are; targets named here resolve once the project has defined them.
add_executable(state_load_bench ${CMAKE_CURRENT_LIST_DIR}/state_load_bench.cpp)
target_compile_options(state_load_bench PRIVATE -Wall -Wextra)
target_link_libraries(state_load_bench PRIVATE qm_script)
