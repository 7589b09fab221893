# Windows: the socket layer on Winsock, and kotu.dll with its import library
# beside the static library.
#
#   kotu          static library (libkotu.a; kotu_static.lib with MSVC), as on Linux
#   kotu_shared   kotu.dll and its import library (libkotu.dll.a; kotu.lib with
#                 MSVC), exporting KoTUCLI::KoTU and the bridge functions;
#                 alias kotu::shared
#
# Both are built from the same sources; the DLL's are compiled again with
# KOTU_BUILDING_DLL so that host/export.h marks the public surface dllexport.
# The DLL takes kotu's sources as they are when this file is included (from
# the end of KotuLibrary.cmake); other settings of kotu are not copied.

target_link_libraries(kotu PUBLIC ws2_32)
# Users of the static library see KOTU_API empty (no dllimport).
target_compile_definitions(kotu PUBLIC KOTU_STATIC)
if(MSVC)
  # Keeps the static library apart from the DLL's import library kotu.lib.
  set_target_properties(kotu PROPERTIES OUTPUT_NAME kotu_static)
endif()

get_target_property(_kotu_sources kotu SOURCES)
add_library(kotu_shared SHARED ${_kotu_sources})
add_library(kotu::shared ALIAS kotu_shared)
set_target_properties(kotu_shared PROPERTIES
  OUTPUT_NAME kotu
  PREFIX ""  # kotu.dll, not MinGW's libkotu.dll; the import library stays libkotu.dll.a
  # Programs that load the DLL are put beside it (see tests/win).
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
target_compile_definitions(kotu_shared PRIVATE KOTU_BUILDING_DLL)
target_include_directories(kotu_shared PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(kotu_shared PUBLIC Threads::Threads PRIVATE ws2_32)
if(MINGW)
  # libgcc, libstdc++ and winpthreads inside the DLL: it needs nothing but
  # the system's DLLs, whichever toolchain file (if any) the build used.
  target_link_options(kotu_shared PRIVATE -static)
endif()
kotu_warnings(kotu_shared)
