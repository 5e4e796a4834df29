# libFuzzer targets (clang only), built in a build directory of their own:
#   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQUILLMOOR_FUZZ=ON \
#     -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=OFF
# scripts/fuzz.sh builds and runs them.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUILLMOOR_FUZZ needs clang (CXX=clang++-14), not ${CMAKE_CXX_COMPILER_ID}")
endif()

# Every target of the project is instrumented for coverage and checked by
# AddressSanitizer and UndefinedBehaviorSanitizer; a sanitizer report aborts,
# so the fuzzer sees it as a crash.
set(fuzz_sanitizers -fsanitize=fuzzer-no-link,address,undefined)
get_property(project_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(target IN LISTS project_targets)
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    target_compile_options(${target} PRIVATE ${fuzz_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE ${fuzz_sanitizers})
  endif()
endforeach()

# quillmoor_fuzz(name source LIBS lib...)
function(quillmoor_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer
                                         -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

quillmoor_fuzz(config_fuzz fuzz/config_fuzz.cpp LIBS qm_config)
quillmoor_fuzz(add_work_fuzz fuzz/add_work_fuzz.cpp LIBS qm_script)
