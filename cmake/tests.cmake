# One test program per folder: every <folder>/*_test.cpp, linked with that folder's library.
foreach(module platform script xml config queue engine service)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${module}/*_test.cpp)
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

if(NOT WIN32)
  # About half a minute; skipped (with the reason) where the container cannot run.
  add_test(NAME systemd_real
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/systemd_real_test.sh $<TARGET_FILE:quillmoor> ${CMAKE_SOURCE_DIR}/deploy/quillmoor.service)
  set_tests_properties(systemd_real PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS systemd)
  add_test(NAME systemd_unit_verifies
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/verify_unit.sh ${CMAKE_SOURCE_DIR}/deploy/quillmoor.service $<TARGET_FILE:quillmoor>)
endif()
