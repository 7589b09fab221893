# find_package(kotu) for the Windows zip, as lib/cmake/kotu/kotuConfig.cmake
# in it: kotu::kotu, the DLL at the top of the zip's folder with its import
# library in lib/ and the public headers in include/kotu (the zip holds no
# static library). C++ programs include <host/kotu_cli.h>, C programs
# <host/kotu_c.h>.
get_filename_component(_kotu_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
include(CMakeFindDependencyMacro)
find_dependency(Threads)
if(NOT TARGET kotu::kotu)
  add_library(kotu::kotu SHARED IMPORTED)
  set_target_properties(kotu::kotu PROPERTIES
    IMPORTED_LOCATION "${_kotu_prefix}/kotu.dll"
    IMPORTED_IMPLIB "${_kotu_prefix}/lib/libkotu.dll.a"
    INTERFACE_COMPILE_FEATURES "cxx_std_17"
    INTERFACE_INCLUDE_DIRECTORIES "${_kotu_prefix}/include/kotu"
    INTERFACE_LINK_LIBRARIES "Threads::Threads")
endif()
foreach(_kotu_file "${_kotu_prefix}/kotu.dll" "${_kotu_prefix}/lib/libkotu.dll.a" "${_kotu_prefix}/include/kotu/host/kotu_c.h")
  if(NOT EXISTS "${_kotu_file}")
    set(kotu_FOUND FALSE)
    set(kotu_NOT_FOUND_MESSAGE "the zip's folder lacks ${_kotu_file}")
  endif()
endforeach()
unset(_kotu_file)
unset(_kotu_prefix)
