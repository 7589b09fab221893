# GoogleTest built with the project, from its sources: for cross builds, whose
# compiler has no GoogleTest package (Debian packages GoogleTest for Linux
# only, but ships its sources in the package googletest).
#
#   KOTU_GTEST_SOURCE_DIR   GoogleTest's source tree (default /usr/src/googletest)
#
# Defines GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main
# as find_package(GTest) does; only the ones a test links are built.
set(KOTU_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built with the project")
if(NOT EXISTS ${KOTU_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KOTU_GTEST_SOURCE_DIR}: install Debian's package "
                      "googletest, or point KOTU_GTEST_SOURCE_DIR at a GoogleTest source tree.")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# GoogleTest's own Windows threading, as its headers assume for users that
# don't define GTEST_HAS_PTHREAD (MinGW's winpthreads would otherwise switch
# the library, but not our tests, to pthreads).
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
# Same C runtime as the project with MSVC.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KOTU_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

foreach(_lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_lib})
    add_library(GTest::${_lib} ALIAS ${_lib})
  endif()
endforeach()
