#include "host/bridge.h"

#include <cstdio>
#include <exception>
#include <string>

#include "host/kotu_cli.h"

namespace KoTUCLI {

namespace {

// The slot's callback as the current component holds it now, or empty.
template <class Slot>
auto LoadCallback(Slot KoTU::*slot) {
  return KoTU::_cli_instance.With(
      [slot](const KoTU* component) { return component ? (component->*slot).Load() : nullptr; });
}

// Calls a host callback, containing whatever it throws.
template <class Callback, class... Args>
void Call(const char* slot_name, const Callback& callback, Args&&... args) {
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Host callback %s failed: %s\n", slot_name, e.what());
  } catch (...) {
    std::fprintf(stderr, "Host callback %s failed: unknown exception\n", slot_name);
  }
}

}  // namespace

void send_midi_message(int status, int data1, int data2) {
  if (auto callback = LoadCallback(&KoTU::SendMidiMessageCallback))
    Call("SendMidiMessageCallback", *callback, status, data1, data2);
}

void set_status_text(const char* msg) {
  // The text is converted only when a callback will receive it.
  if (auto callback = LoadCallback(&KoTU::SetStatusMessageCallback))
    Call("SetStatusMessageCallback", *callback, std::string(msg));
}

void set_indicator_level(int which, int level) {
  if (auto callback = LoadCallback(&KoTU::SetIndicatorLevelCallback))
    Call("SetIndicatorLevelCallback", *callback, which, level);
}

}  // namespace KoTUCLI
