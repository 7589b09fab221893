# Windows: the socket layer on Winsock, and the two libraries from the same
# objects (cmake/KotuLibrary.cmake):
#
#   kotu          kotu.dll and its import library (libkotu.dll.a; kotu.lib
#                 with MSVC), exporting the C interface and KoTUCLI::KoTU
#   kotu_static   libkotu.a (kotu_static.lib with MSVC)
#
# The objects are compiled with KOTU_BUILDING_DLL, so host/export.h marks the
# public surface dllexport; only those symbols are exported.

target_link_libraries(kotu PRIVATE ws2_32)
target_link_libraries(kotu_static PUBLIC ws2_32)
# Users of the static library see KOTU_API empty (no dllimport).
target_compile_definitions(kotu_static INTERFACE KOTU_STATIC)
if(MSVC)
  # Keeps the static library apart from the DLL's import library kotu.lib.
  set_target_properties(kotu_static PROPERTIES OUTPUT_NAME kotu_static)
endif()

set_target_properties(kotu PROPERTIES
  PREFIX ""  # kotu.dll, not MinGW's libkotu.dll; the import library stays libkotu.dll.a
  # Programs that load the DLL are put beside it (see tests/win).
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
if(MINGW)
  # libgcc, libstdc++ and winpthreads inside the DLL: it needs nothing but
  # the system's DLLs, whichever toolchain file (if any) the build used.
  # --kill-at: the C interface's __stdcall functions are exported under
  # their plain names (kotu_create, not kotu_create@4), as P/Invoke and
  # GetProcAddress look them up; the import library still resolves the
  # decorated names that a MinGW C compiler emits.
  target_link_options(kotu PRIVATE -static -Wl,--kill-at)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # With --kill-at the linker's import library has lost the decorated
    # names too; dlltool makes it again from them (cmake/KotuImportDef.cmake).
    if(NOT CMAKE_DLLTOOL)
      message(FATAL_ERROR "32-bit MinGW build without dlltool (CMAKE_DLLTOOL)")
    endif()
    set(_kotu_def ${PROJECT_BINARY_DIR}/kotu.def)
    target_link_options(kotu PRIVATE -Wl,--output-def,${_kotu_def})
    add_custom_command(TARGET kotu POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DIN=${_kotu_def} -DOUT=${PROJECT_BINARY_DIR}/kotu-import.def
              -P ${PROJECT_SOURCE_DIR}/cmake/KotuImportDef.cmake
      COMMAND ${CMAKE_DLLTOOL} --kill-at -d ${PROJECT_BINARY_DIR}/kotu-import.def -D kotu.dll
              -l $<TARGET_LINKER_FILE:kotu>
      VERBATIM)
  endif()
endif()
