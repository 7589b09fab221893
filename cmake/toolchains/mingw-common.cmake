# Shared part of the MinGW-w64 cross toolchains. The including file sets
# KOTU_MINGW_TRIPLE (i686-w64-mingw32 or x86_64-w64-mingw32) and
# KOTU_WINEARCH (win32 or win64) first.
#
# Debian's compilers come in a win32-thread and a posix-thread variant; the
# library needs std::thread and std::mutex, which only the posix variant
# (winpthreads) provides with GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)  # Windows 7 and later

find_program(CMAKE_C_COMPILER NAMES ${KOTU_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOTU_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KOTU_MINGW_TRIPLE}-windres)

# Libraries, headers and packages are searched for only under the roots: the
# target's own tree (/usr/<triple>), any root the user gives, and every
# prefix named in CMAKE_PREFIX_PATH (a kotu installed with this toolchain, a
# Windows zip unpacked): a path that lies under a root is searched as it is,
# so those are found, and nothing of the build machine's own.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KOTU_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" _kotu_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND CMAKE_FIND_ROOT_PATH ${_kotu_env_prefixes})
endif()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the target's own .pc files (none, as Debian ships
# them), never at the build machine's: a Linux package found there would be
# linked into a Windows program.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${KOTU_MINGW_TRIPLE}/lib/pkgconfig:/usr/${KOTU_MINGW_TRIPLE}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# libgcc, libstdc++ and winpthreads linked in, so that kotu.dll and every
# program need nothing beside the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run under wine, in a prefix of their own (see kotu-wine.sh). They are
# listed when ctest runs, not at build time, so that building needs no wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/kotu-wine.sh;${KOTU_WINEARCH}")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
