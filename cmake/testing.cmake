# Unit tests sit beside their code; end-to-end tests in tests/.
include(GoogleTest)
if(WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

# The one test-support library: headers in tests/support/, and the thread
# count, which each platform takes its own way.
if(WIN32)
  add_library(qm_test_support STATIC tests/support/thread_count_win32.cpp)
  target_compile_definitions(qm_test_support PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN)
else()
  add_library(qm_test_support STATIC tests/support/thread_count_proc.cpp)
endif()
target_include_directories(qm_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qm_test_support PUBLIC GTest::gtest)

# quillmoor_test(name source... LIBS lib...)
function(quillmoor_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qm_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUILLMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(WIN32)
    target_link_options(${name} PRIVATE -static)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/tests.cmake)
