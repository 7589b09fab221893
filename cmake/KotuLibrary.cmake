# The library kotu: engine, discovery responder, host component and socket layer.
add_library(kotu
  ${PROJECT_SOURCE_DIR}/engine/console.cpp
  ${PROJECT_SOURCE_DIR}/engine/engine_lifecycle.cpp
  ${PROJECT_SOURCE_DIR}/engine/server_loop.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_in.cpp
  ${PROJECT_SOURCE_DIR}/engine/midi_out.cpp
  ${PROJECT_SOURCE_DIR}/engine/activity.cpp
  ${PROJECT_SOURCE_DIR}/engine/status_line.cpp
  ${PROJECT_SOURCE_DIR}/discovery/discovery_responder.cpp
  ${PROJECT_SOURCE_DIR}/host/bridge.cpp
  ${PROJECT_SOURCE_DIR}/host/kotu_cli.cpp
  $<TARGET_OBJECTS:kotu_net>)
add_library(kotu::kotu ALIAS kotu)
target_include_directories(kotu PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(kotu PUBLIC Threads::Threads)
kotu_warnings(kotu)

if(WIN32)
  include(KotuWindows)
endif()
