# What `cmake --install` puts in place:
#   lib/       libkotu.a, libkotu.so.1 (and its name link); on Windows
#              bin/kotu.dll and its import library
#   include/kotu/host/kotu_c.h (the C interface), kotu_cli.h (the C++
#              component), callback_slot.h, reader_epochs.h, export.h,
#              remote_address.h, thread_annotations.h
#   include/kotu/remote/remote_endpoint.h
#   lib/cmake/kotu/   the CMake package: find_package(kotu), then link
#                     kotu::kotu (shared) or kotu::kotu_static, the same
#                     names as in the build tree
#   lib/pkgconfig/kotu.pc   pkg-config --cflags --libs kotu
#   bin/kotu-hub, bin/kotu-remote, share/man/man1/kotu-hub.1
#   lib/systemd/system/kotu-hub.service, lib/systemd/user/kotu-hub.service
#   share/doc/kotu/examples/kotu-hub.conf, kotu-remote.conf (example
#              configuration files, for /etc/kotu/ or ~/.config/kotu/)
#   lib/cli/kotu/KoTUCLI.dll with KoTUCLI.xml and KoTUCLI.dll.config (the
#              .NET binding, where the build makes it; bin/ on Windows,
#              beside kotu.dll)
#
# Both packages name <includedir>/kotu as the include directory, so that a
# program includes the component as it does in this tree:
#   #include <host/kotu_cli.h>
# Everything is relocatable: the prefix may be chosen at install time
# (cmake --install build --prefix /opt/kotu).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KOTU_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kotu CACHE STRING
    "Where the CMake package goes, relative to the prefix")
set(KOTU_SYSTEMD_SYSTEM_UNIT_DIR lib/systemd/system CACHE STRING
    "Where kotu-hub's system unit goes, relative to the prefix")
set(KOTU_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE STRING
    "Where kotu-hub's user unit goes, relative to the prefix")

# The library, both ways, and its public headers. The object libraries they
# are linked from go into the export set only as names.
foreach(_kotu_target kotu kotu_static)
  target_include_directories(${_kotu_target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kotu>)
  target_compile_features(${_kotu_target} INTERFACE cxx_std_17)
endforeach()
install(TARGETS kotu kotu_static EXPORT kotuTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/kotu_c.h ${PROJECT_SOURCE_DIR}/host/kotu_cli.h
              ${PROJECT_SOURCE_DIR}/host/callback_slot.h ${PROJECT_SOURCE_DIR}/host/reader_epochs.h
              ${PROJECT_SOURCE_DIR}/host/export.h ${PROJECT_SOURCE_DIR}/host/remote_address.h
              ${PROJECT_SOURCE_DIR}/host/thread_annotations.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kotu/host)
install(FILES ${PROJECT_SOURCE_DIR}/remote/remote_endpoint.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kotu/remote)

# The CMake package.
install(EXPORT kotuTargets NAMESPACE kotu:: DESTINATION ${KOTU_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kotuConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kotuConfig.cmake INSTALL_DESTINATION ${KOTU_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kotuConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kotuConfig.cmake ${PROJECT_BINARY_DIR}/kotuConfigVersion.cmake
        DESTINATION ${KOTU_INSTALL_CMAKEDIR})

# The .NET binding: for mono (MONO_PATH=<prefix>/lib/cli/kotu, the place
# Debian gives assemblies of the CLI), with its XML documentation for the
# editors and mono's map of "kotu" to libkotu.so.1; on Windows beside
# kotu.dll.
if(TARGET KoTUCLI)
  if(WIN32)
    set(_kotu_cli_dir ${CMAKE_INSTALL_BINDIR})
  else()
    set(_kotu_cli_dir lib/cli/kotu)
  endif()
  set(KOTU_INSTALL_CLIDIR ${_kotu_cli_dir} CACHE STRING "Where KoTUCLI.dll goes, relative to the prefix")
  install(FILES ${KOTU_DOTNET_DIR}/KoTUCLI.dll ${KOTU_DOTNET_DIR}/KoTUCLI.xml ${KOTU_DOTNET_DIR}/KoTUCLI.dll.config
          DESTINATION ${KOTU_INSTALL_CLIDIR})
endif()

# The pkg-config file finds the prefix from where it lies itself. On Linux
# its Libs name the library's directory as run-time search path too, so that
# a program built with it runs from any prefix without LD_LIBRARY_PATH.
if(WIN32)
  set(KOTU_PC_RPATH "")
else()
  set(KOTU_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
file(RELATIVE_PATH KOTU_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KOTU_PC_TO_PREFIX "${KOTU_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/kotu.pc.in ${PROJECT_BINARY_DIR}/kotu.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kotu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# kotu-remote (Linux only) and its man page.
if(TARGET kotu-remote)
  install(TARGETS kotu-remote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/kotu-remote.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kotu-remote.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# kotu-hub, and beside it on Linux its man page and its systemd units. The
# units name kotu-hub by its installed path, so they are written when the
# prefix is known: at install time.
if(TARGET kotu-hub)
  install(TARGETS kotu-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET kotu-hub AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/kotu-hub.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(_kotu_units ${PROJECT_BINARY_DIR}/packaging/systemd)
  install(CODE "
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(KOTU_HUB_PATH \"${CMAKE_INSTALL_BINDIR}/kotu-hub\")
    else()
      set(KOTU_HUB_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kotu-hub\")
    endif()
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_DOCDIR}\")
      set(KOTU_HUB_CONF_EXAMPLE \"${CMAKE_INSTALL_DOCDIR}/examples/kotu-hub.conf\")
    else()
      set(KOTU_HUB_CONF_EXAMPLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples/kotu-hub.conf\")
    endif()
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/kotu-hub.service.in\"
                   \"${_kotu_units}/system/kotu-hub.service\" @ONLY)
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/kotu-hub-user.service.in\"
                   \"${_kotu_units}/user/kotu-hub.service\" @ONLY)
  ")
  install(FILES ${_kotu_units}/system/kotu-hub.service DESTINATION ${KOTU_SYSTEMD_SYSTEM_UNIT_DIR})
  install(FILES ${_kotu_units}/user/kotu-hub.service DESTINATION ${KOTU_SYSTEMD_USER_UNIT_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kotu-hub.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
