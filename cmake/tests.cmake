# One test program per folder: every <folder>/*_test.cpp, linked with that
# folder's library. The platform's tests sit beside the implementation they test.
if(WIN32)
  set(platform_tests platform/win32)
else()
  set(platform_tests platform/posix)
endif()
foreach(module platform script xml config queue engine service)
  set(test_folder ${module})
  if(module STREQUAL "platform")
    set(test_folder ${platform_tests})
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${test_folder}/*_test.cpp)
  if(test_sources)
    quillmoor_test(${module}_test ${test_sources} LIBS qm_${module})
  endif()
endforeach()

# End-to-end tests: run the real binary.
file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
list(FILTER e2e_sources EXCLUDE REGEX "/soak_test\\.cpp$")
if(e2e_sources AND NOT WIN32)
  quillmoor_test(e2e_test ${e2e_sources} LIBS qm_platform)
  target_compile_definitions(e2e_test PRIVATE QUILLMOOR_BINARY="$<TARGET_FILE:quillmoor>"
                                              QUILLMOOR_VERSION="${PROJECT_VERSION}")
  add_dependencies(e2e_test quillmoor)

  # The soak runs long: one CTest test with the label soak, which scripts/test.sh
  # leaves out and scripts/stress.sh runs.
  add_executable(soak_test ${CMAKE_SOURCE_DIR}/tests/soak_test.cpp)
  target_include_directories(soak_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(soak_test PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(soak_test PRIVATE QUILLMOOR_BINARY="$<TARGET_FILE:quillmoor>")
  add_dependencies(soak_test quillmoor)
  add_test(NAME soak COMMAND soak_test)
  set_tests_properties(soak PROPERTIES LABELS soak TIMEOUT 3600)
endif()

# The shared queue end to end, on a redis-server of its own (skipped without one).
if(NOT WIN32 AND QUILLMOOR_HAVE_REDIS)
  quillmoor_test(redis_e2e_test ${CMAKE_SOURCE_DIR}/tests/redis/redis_e2e_test.cpp LIBS qm_platform deps::hiredis)
  target_compile_definitions(redis_e2e_test PRIVATE QUILLMOOR_BINARY="$<TARGET_FILE:quillmoor>")
  add_dependencies(redis_e2e_test quillmoor)
endif()

if(NOT WIN32)
  # About half a minute; skipped (with the reason) where the container cannot run.
  # The unit as installed under /usr/local, where the container puts the binary.
  set(QM_BINDIR /usr/local/bin)
  set(QM_CONFDIR /etc/quillmoor)
  set(QM_DOCDIR /usr/local/share/doc/quillmoor)
  configure_file(${CMAKE_SOURCE_DIR}/deploy/quillmoor.service.in ${CMAKE_BINARY_DIR}/quillmoor-local.service @ONLY)
  add_test(NAME systemd_real
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/systemd_real_test.sh $<TARGET_FILE:quillmoor> ${CMAKE_BINARY_DIR}/quillmoor-local.service)
  set_tests_properties(systemd_real PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS systemd)
  add_test(NAME systemd_unit_verifies
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/verify_unit.sh ${CMAKE_BINARY_DIR})
endif()

if(NOT WIN32)
  add_test(NAME example_runs_as_the_unit_runs_it
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/example_as_unit.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(example_runs_as_the_unit_runs_it PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The package and the unit under a real systemd. They build their own binary
# (scripts/package.sh, in build-package/), so the sanitizer builds leave them out.
# Both skip with a message where their tools, root or a container are missing.
if(NOT WIN32 AND NOT QUILLMOOR_SANITIZE)
  add_test(NAME package_builds_and_installs
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/deploy/package_test.sh ${CMAKE_SOURCE_DIR})
  add_test(NAME package_runs_under_systemd
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/deploy/systemd_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(package_builds_and_installs package_runs_under_systemd PROPERTIES
                       LABELS deploy SKIP_RETURN_CODE 77 TIMEOUT 1800 RESOURCE_LOCK quillmoor_package)
endif()

# The layering: every #include of the tree against the README's table.
if(NOT WIN32)
  add_test(NAME include_layering COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/check_includes.py ${CMAKE_SOURCE_DIR})
endif()
