# Windows-only programs (included from cmake/windows-deps.cmake once every
# project target exists): tests of the Win32 platform layer, and the
# debug-output listener that the service-life test reads ndebug lines with.
quillmoor_test(win32_platform_test ${CMAKE_CURRENT_LIST_DIR}/win32_platform_test.cpp LIBS qm_platform)

# The engine's tests count the process's threads; Windows has no /proc.
if(TARGET engine_test)
  target_sources(engine_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/thread_count.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/thread_count.cpp PROPERTIES
                              COMPILE_DEFINITIONS "NOMINMAX;WIN32_LEAN_AND_MEAN")
endif()

add_executable(dbwin_listener ${CMAKE_CURRENT_LIST_DIR}/dbwin_listener.cpp)
target_compile_definitions(dbwin_listener PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_options(dbwin_listener PRIVATE -static)

# Unit test files that use POSIX-only calls (directly or through a helper
# header of their folder) cannot build here; the rest of their program runs.
set(posix_only_include [[#include[ ]*<(unistd|pthread|poll|signal|sys/[a-z_]+)\.h>]])
foreach(module platform script xml config queue engine service)
  if(NOT TARGET ${module}_test)
    continue()
  endif()
  get_target_property(sources ${module}_test SOURCES)
  set(kept "")
  foreach(source IN LISTS sources)
    file(READ "${source}" text)
    # Local headers of the folder that the file includes, one level deep.
    string(REGEX MATCHALL "#include \"${module}/[a-z_]+\\.h\"" local "${text}")
    foreach(include IN LISTS local)
      string(REGEX REPLACE "#include \"(.*)\"" "\\1" header "${include}")
      if(EXISTS "${CMAKE_SOURCE_DIR}/${header}")
        file(READ "${CMAKE_SOURCE_DIR}/${header}" header_text)
        string(APPEND text "${header_text}")
      endif()
    endforeach()
    if(text MATCHES "${posix_only_include}")
      file(RELATIVE_PATH name "${CMAKE_SOURCE_DIR}" "${source}")
      message(STATUS "Windows: ${module}_test leaves out ${name} (POSIX-only calls)")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  if(kept)
    set_property(TARGET ${module}_test PROPERTY SOURCES ${kept})
  else()
    # Nothing left to build: drop the program and its discovered tests.
    message(WARNING "Windows: every file of ${module}_test uses POSIX-only calls; not built")
    set_property(TARGET ${module}_test PROPERTY EXCLUDE_FROM_ALL TRUE)
    get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
    list(FILTER includes EXCLUDE REGEX "/${module}_test\\[")
    set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
  endif()
endforeach()
