# Windows: Lua 5.1, LuaFileSystem and Expat built as static libraries from the
# sources that scripts/windows-deps.sh unpacks (Debian's source packages, with
# Debian's patches). A native Windows build may point the variables below at
# its own copies of the same releases.
set(QUILLMOOR_WINDOWS_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Folder holding the unpacked Lua 5.1, LuaFileSystem and Expat sources")
set(QUILLMOOR_LUA_SOURCE_DIR "${QUILLMOOR_WINDOWS_DEPS_DIR}/lua5.1-5.1.5" CACHE PATH "Lua 5.1.5 source tree")
set(QUILLMOOR_LFS_SOURCE_DIR "${QUILLMOOR_WINDOWS_DEPS_DIR}/lua-filesystem-1.8.0" CACHE PATH "LuaFileSystem source tree")
set(QUILLMOOR_EXPAT_SOURCE_DIR "${QUILLMOOR_WINDOWS_DEPS_DIR}/expat-2.5.0/expat" CACHE PATH "Expat source tree (its expat/ folder)")

foreach(f "${QUILLMOOR_LUA_SOURCE_DIR}/src/lua.h" "${QUILLMOOR_LFS_SOURCE_DIR}/src/lfs.c"
          "${QUILLMOOR_EXPAT_SOURCE_DIR}/CMakeLists.txt")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "${f} not found. Fetch the sources first:\n"
                        "  scripts/windows-deps.sh ${QUILLMOOR_WINDOWS_DEPS_DIR}\n"
                        "or set QUILLMOOR_WINDOWS_DEPS_DIR.")
  endif()
endforeach()

# Third-party code: built as its authors ship it, without our warning flags.
set(lua_src "${QUILLMOOR_LUA_SOURCE_DIR}/src")
set(lua_core lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate
    lstring ltable ltm lundump lvm lzio lauxlib lbaselib ldblib liolib lmathlib loslib ltablib
    lstrlib loadlib linit)
list(TRANSFORM lua_core PREPEND "${lua_src}/")
list(TRANSFORM lua_core APPEND ".c")
add_library(qm_dep_lua STATIC ${lua_core})
set_target_properties(qm_dep_lua PROPERTIES LINKER_LANGUAGE C OUTPUT_NAME lua51)
target_compile_options(qm_dep_lua PRIVATE -w)
# etc/ holds lua.hpp, which the Linux package installs beside lua.h.
target_include_directories(qm_dep_lua SYSTEM PUBLIC "${lua_src}" "${QUILLMOOR_LUA_SOURCE_DIR}/etc")

add_library(qm_dep_lfs STATIC "${QUILLMOOR_LFS_SOURCE_DIR}/src/lfs.c")
set_target_properties(qm_dep_lfs PROPERTIES OUTPUT_NAME lfs)
target_compile_options(qm_dep_lfs PRIVATE -w)
target_include_directories(qm_dep_lfs SYSTEM PUBLIC "${QUILLMOOR_LFS_SOURCE_DIR}/src")
target_link_libraries(qm_dep_lfs PUBLIC qm_dep_lua)

set(EXPAT_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(EXPAT_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(EXPAT_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(EXPAT_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(EXPAT_BUILD_DOCS OFF CACHE BOOL "" FORCE)
set(EXPAT_BUILD_FUZZERS OFF CACHE BOOL "" FORCE)
set(EXPAT_BUILD_PKGCONFIG OFF CACHE BOOL "" FORCE)
set(EXPAT_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
add_subdirectory("${QUILLMOOR_EXPAT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/expat" EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(expat PRIVATE -w)  # XML_STATIC comes with the target

add_library(deps::lua ALIAS qm_dep_lua)
add_library(deps::lfs ALIAS qm_dep_lfs)
add_library(deps::expat ALIAS expat)
add_library(deps::systemd INTERFACE IMPORTED)

# Windows-only test programs and helpers, once the project's targets exist.
if(QUILLMOOR_TESTS)
  cmake_language(DEFER CALL include "${CMAKE_SOURCE_DIR}/tests/windows/windows_tests.cmake")
endif()
