# The library kotu: engine, discovery responder, host component, remote
# endpoint and socket layer.
#   kotu          the static library; in-tree users link it as kotu::kotu
#                 (the tests reach the engine's internals through it)
#   kotu_shared   the shared library from the same sources, alias
#                 kotu::shared: libkotu.so.1 here, kotu.dll on Windows
#                 (cmake/KotuWindows.cmake); installed as kotu::kotu
# KOTU_ENGINE_SOURCES is the hub: everything but the socket layer and the
# remote endpoint; the fuzz targets build it again against a stand-in for
# that layer.
set(KOTU_ENGINE_SOURCES
  ${PROJECT_SOURCE_DIR}/engine/console.cpp
  ${PROJECT_SOURCE_DIR}/engine/engine_lifecycle.cpp
  ${PROJECT_SOURCE_DIR}/engine/server_loop.cpp
  ${PROJECT_SOURCE_DIR}/engine/refusal_log.cpp
  ${PROJECT_SOURCE_DIR}/engine/admission.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_in.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_out.cpp
  ${PROJECT_SOURCE_DIR}/engine/activity.cpp
  ${PROJECT_SOURCE_DIR}/engine/status_line.cpp
  ${PROJECT_SOURCE_DIR}/engine/thread_start.cpp
  ${PROJECT_SOURCE_DIR}/discovery/discovery_responder.cpp
  ${PROJECT_SOURCE_DIR}/host/bridge.cpp
  ${PROJECT_SOURCE_DIR}/host/kotu_cli.cpp
  ${PROJECT_SOURCE_DIR}/host/remote_address.cpp)
# The remote endpoint: the other end of the wire, on the same socket layer.
set(KOTU_REMOTE_SOURCES
  ${PROJECT_SOURCE_DIR}/remote/remote_endpoint.cpp
  ${PROJECT_SOURCE_DIR}/remote/hub_discovery.cpp
  ${PROJECT_SOURCE_DIR}/remote/hub_address.cpp)
add_library(kotu STATIC ${KOTU_ENGINE_SOURCES} ${KOTU_REMOTE_SOURCES} $<TARGET_OBJECTS:kotu_net>)
add_library(kotu::kotu ALIAS kotu)
target_include_directories(kotu PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(kotu PUBLIC Threads::Threads)
kotu_warnings(kotu)

if(WIN32)
  include(KotuWindows)
else()
  get_target_property(_kotu_sources kotu SOURCES)
  add_library(kotu_shared SHARED ${_kotu_sources})
  add_library(kotu::shared ALIAS kotu_shared)
  set_target_properties(kotu_shared PROPERTIES
    OUTPUT_NAME kotu
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(kotu_shared PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(kotu_shared PUBLIC Threads::Threads)
  kotu_warnings(kotu_shared)
endif()
