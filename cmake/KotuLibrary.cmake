# The library kotu: engine, discovery responder, host component and socket
# layer. Compiled once (position-independent) and linked two ways:
#   kotu         static; in-tree users link it as kotu::kotu (the tests reach
#                the engine's internals through it)
#   kotu_shared  shared, libkotu.so.1; installed as kotu::kotu
# A link dependency added later belongs on both, in _kotu_link below.
add_library(kotu_objects OBJECT
  ${PROJECT_SOURCE_DIR}/engine/console.cpp
  ${PROJECT_SOURCE_DIR}/engine/engine_lifecycle.cpp
  ${PROJECT_SOURCE_DIR}/engine/server_loop.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_in.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_out.cpp
  ${PROJECT_SOURCE_DIR}/engine/activity.cpp
  ${PROJECT_SOURCE_DIR}/engine/status_line.cpp
  ${PROJECT_SOURCE_DIR}/discovery/discovery_responder.cpp
  ${PROJECT_SOURCE_DIR}/host/bridge.cpp
  ${PROJECT_SOURCE_DIR}/host/kotu_cli.cpp)
target_include_directories(kotu_objects PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(kotu_objects PUBLIC Threads::Threads)
kotu_warnings(kotu_objects)

set(_kotu_link Threads::Threads)
add_library(kotu STATIC $<TARGET_OBJECTS:kotu_objects> $<TARGET_OBJECTS:kotu_net>)
add_library(kotu_shared SHARED $<TARGET_OBJECTS:kotu_objects> $<TARGET_OBJECTS:kotu_net>)
foreach(_kotu_target kotu kotu_shared)
  target_include_directories(${_kotu_target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${_kotu_target} PUBLIC ${_kotu_link})
endforeach()
set_target_properties(kotu_shared PROPERTIES
  OUTPUT_NAME kotu
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
add_library(kotu::kotu ALIAS kotu)
add_library(kotu::kotu_shared ALIAS kotu_shared)
