# Windows-only programs (included from cmake/windows-deps.cmake once every
# project target exists): the debug-output listener that the service-life test
# reads ndebug lines with.
add_executable(dbwin_listener ${CMAKE_CURRENT_LIST_DIR}/dbwin_listener.cpp)
target_compile_definitions(dbwin_listener PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_options(dbwin_listener PRIVATE -static)
