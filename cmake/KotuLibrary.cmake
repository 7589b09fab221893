# The library kotu: engine, discovery responder, host component, C interface,
# remote endpoint and socket layer. Its sources are compiled once, with hidden visibility,
# into the object libraries kotu_objects and kotu_net; both libraries are
# linked from those objects:
#
#   kotu::kotu          the shared library, libkotu.so.1 (kotu.dll and its
#                       import library on Windows: cmake/KotuWindows.cmake).
#                       Exports only the public interface (host/export.h):
#                       the C interface, KoTUCLI::KoTU and the remote
#                       endpoint (remote/remote_endpoint.h).
#   kotu::kotu_static   the static library libkotu.a, for programs that
#                       ship alone (kotu-hub).
#   kotu::internal      the static library with the whole source tree as
#                       include path: for the tests and benchmarks, which
#                       reach the engine's internals. Not installed.
#
# kotu::kotu and kotu::kotu_static mean the same in this tree and in the
# installed package (cmake/KotuInstall.cmake).
#
# KOTU_ENGINE_SOURCES is the hub: everything but the socket layer and the
# remote endpoint; the fuzz targets build it again against a stand-in for
# that layer.
set(KOTU_ENGINE_SOURCES
  ${PROJECT_SOURCE_DIR}/engine/console.cpp
  ${PROJECT_SOURCE_DIR}/engine/line_queue.cpp
  ${PROJECT_SOURCE_DIR}/engine/engine_lifecycle.cpp
  ${PROJECT_SOURCE_DIR}/engine/engine_thread.cpp
  ${PROJECT_SOURCE_DIR}/engine/port_probe.cpp
  ${PROJECT_SOURCE_DIR}/engine/server_loop.cpp
  ${PROJECT_SOURCE_DIR}/engine/refusal_log.cpp
  ${PROJECT_SOURCE_DIR}/engine/admission.cpp
  ${PROJECT_SOURCE_DIR}/engine/forget.cpp
  ${PROJECT_SOURCE_DIR}/engine/unreachable.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_in.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_out.cpp
  ${PROJECT_SOURCE_DIR}/engine/fan_out_crew.cpp
  ${PROJECT_SOURCE_DIR}/engine/realtime.cpp
  ${PROJECT_SOURCE_DIR}/engine/activity.cpp
  ${PROJECT_SOURCE_DIR}/engine/status_line.cpp
  ${PROJECT_SOURCE_DIR}/engine/status_text.cpp
  ${PROJECT_SOURCE_DIR}/engine/thread_start.cpp
  ${PROJECT_SOURCE_DIR}/discovery/discovery_responder.cpp
  ${PROJECT_SOURCE_DIR}/host/bridge.cpp
  ${PROJECT_SOURCE_DIR}/host/kotu_cli.cpp
  ${PROJECT_SOURCE_DIR}/host/kotu_c.cpp
  ${PROJECT_SOURCE_DIR}/host/remote_address.cpp)
# The remote endpoint: the other end of the wire, on the same socket layer.
set(KOTU_REMOTE_SOURCES
  ${PROJECT_SOURCE_DIR}/remote/remote_endpoint.cpp
  ${PROJECT_SOURCE_DIR}/remote/hub_discovery.cpp
  ${PROJECT_SOURCE_DIR}/remote/hub_address.cpp)

add_library(kotu_objects OBJECT ${KOTU_ENGINE_SOURCES} ${KOTU_REMOTE_SOURCES})
target_include_directories(kotu_objects PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(kotu_objects PUBLIC Threads::Threads)
kotu_warnings(kotu_objects)
foreach(_kotu_objects kotu_objects kotu_net)
  set_target_properties(${_kotu_objects} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  # host/export.h: dllexport on Windows (harmless in the static library).
  target_compile_definitions(${_kotu_objects} PRIVATE KOTU_BUILDING_DLL)
endforeach()
set(_kotu_objects $<TARGET_OBJECTS:kotu_objects> $<TARGET_OBJECTS:kotu_net>)

add_library(kotu SHARED ${_kotu_objects})
add_library(kotu::kotu ALIAS kotu)
add_library(kotu_static STATIC ${_kotu_objects})
add_library(kotu::kotu_static ALIAS kotu_static)
foreach(_kotu_target kotu kotu_static)
  target_include_directories(${_kotu_target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${_kotu_target} PUBLIC Threads::Threads)
endforeach()
set_target_properties(kotu_static PROPERTIES OUTPUT_NAME kotu)

add_library(kotu_internal INTERFACE)
add_library(kotu::internal ALIAS kotu_internal)
target_link_libraries(kotu_internal INTERFACE kotu_static)

if(WIN32)
  include(KotuWindows)
else()
  set_target_properties(kotu PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # Template code of the standard library instantiated here would be
    # exported at default visibility; the version script keeps the dynamic
    # symbol table to the public interface.
    target_link_options(kotu PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/kotu.map)
    set_property(TARGET kotu APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/kotu.map)
  endif()
endif()

# host/kotu_c.h states the version as a number too; kotu_c.cpp checks that it
# is this one.
math(EXPR _kotu_version_number "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/host/kotu_c.cpp TARGET_DIRECTORY kotu_objects APPEND PROPERTY
             COMPILE_DEFINITIONS KOTU_PROJECT_VERSION_NUMBER=${_kotu_version_number})
