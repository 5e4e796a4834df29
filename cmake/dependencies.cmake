# Lua 5.1, LuaFileSystem, Expat (and libsystemd on Linux) as deps::* targets.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(WIN32)
  # Cross build: static libraries built from Debian's source packages (scripts/windows-deps.sh).
  include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
  pkg_check_modules(LUA51_LFS REQUIRED IMPORTED_TARGET lua5.1-filesystem)
  pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  add_library(deps::lua ALIAS PkgConfig::LUA51)
  add_library(deps::lfs ALIAS PkgConfig::LUA51_LFS)
  add_library(deps::expat ALIAS PkgConfig::EXPAT)
  add_library(deps::systemd ALIAS PkgConfig::SYSTEMD)
endif()
