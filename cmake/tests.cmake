# One test program per folder: every <folder>/*_test.cpp, linked with that folder's library.
foreach(module platform script xml config queue engine service)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${module}/*_test.cpp)
  if(test_sources)
    quillmoor_test(${module}_test ${test_sources} LIBS qm_${module})
  endif()
endforeach()

# End-to-end tests: run the real binary.
file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
if(e2e_sources AND NOT WIN32)
  quillmoor_test(e2e_test ${e2e_sources} LIBS qm_platform)
  target_compile_definitions(e2e_test PRIVATE QUILLMOOR_BINARY="$<TARGET_FILE:quillmoor>")
  add_dependencies(e2e_test quillmoor)
endif()

if(NOT WIN32)
  add_test(NAME systemd_unit_verifies
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/verify_unit.sh ${CMAKE_SOURCE_DIR}/deploy/quillmoor.service $<TARGET_FILE:quillmoor>)
endif()
