#include "host/bridge.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "host/kotu_cli.h"

namespace KoTUCLI {

namespace {

// The slot's callback as the current component holds it now, or empty.
template <class Slot>
auto LoadCallback(Slot KoTU::*slot) {
  return KoTU::_cli_instance.With(
      [slot](const KoTU* component) { return component ? (component->*slot).Load() : nullptr; });
}

// Calls a host callback, containing whatever it throws. True when it
// returned normally.
template <class Callback, class... Args>
bool Call(const char* slot_name, const Callback& callback, Args&&... args) {
  try {
    callback(std::forward<Args>(args)...);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Host callback %s failed: %s\n", slot_name, e.what());
  } catch (...) {
    std::fprintf(stderr, "Host callback %s failed: unknown exception\n", slot_name);
  }
  return false;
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

void deliver_midi_message(const RemoteAddress& source, int status, int data1, int data2) {
  // Both slots are read at once, from the same component.
  auto [midi, from] = KoTU::_cli_instance.With([](const KoTU* component) {
    using Pair =
        std::pair<std::shared_ptr<const SendMidiMessageDelegate>, std::shared_ptr<const RemoteMidiMessageDelegate>>;
    if (component == nullptr) return Pair();
    return Pair(component->SendMidiMessageCallback.Load(), component->RemoteMidiMessageCallback.Load());
  });
  if (midi) Call("SendMidiMessageCallback", *midi, status, data1, data2);
  if (from) Call("RemoteMidiMessageCallback", *from, source, status, data1, data2);
}

void report_remote_event(RemoteEvent event, const RemoteAddress& address) {
  if (auto callback = LoadCallback(&KoTU::RemoteEventCallback)) Call("RemoteEventCallback", *callback, event, address);
}

Admission admit_remote(const RemoteAddress& address, int connected, std::string& reason) {
  auto callback = LoadCallback(&KoTU::AdmitRemoteCallback);
  if (!callback) return Admission::kNoCheck;
  bool admitted = false;
  // A check that throws refuses: a failing check must not open the door.
  if (!Call("AdmitRemoteCallback", [&] { admitted = (*callback)(address, connected, reason); })) {
    reason = "the admission check failed";
    return Admission::kRefused;
  }
  return admitted ? Admission::kAdmitted : Admission::kRefused;
}

}  // namespace KoTUCLI
