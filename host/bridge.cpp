#include "host/bridge.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/console.h"
#include "host/kotu_cli.h"

namespace KoTUCLI {

namespace {

// The slot's callback as the current component holds it now, or empty.
template <class Slot>
auto LoadCallback(Slot KoTU::*slot) {
  return KoTU::_cli_instance.With(
      [slot](const KoTU* component) { return component ? (component->*slot).Load() : nullptr; });
}

// Where the line saying that a callback threw goes: through the console-line
// sink, unless that is the callback that threw.
enum class FailureLine { ThroughSink, Direct };

void ReportFailure(FailureLine where, const char* slot_name, const char* what) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "Host callback %s failed: %s\n", slot_name, what);
  if (n <= 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 1);
  if (where == FailureLine::ThroughSink && write_console_line(2, 0, line, length)) return;
  if (kotu_native::QueueConsoleText(2, line, length)) return;  // in order with the thread's other lines
  std::fputs(line, stderr);
  std::fflush(stderr);  // before the line that may follow through perror (unbuffered on Windows)
}

// Calls a host callback, containing whatever it throws. True if it returned.
template <class Callback, class... Args>
bool Call(FailureLine where, const char* slot_name, const Callback& callback, Args&&... args) {
  try {
    callback(std::forward<Args>(args)...);
    return true;
  } catch (const std::exception& e) {
    ReportFailure(where, slot_name, e.what());
  } catch (...) {
    ReportFailure(where, slot_name, "unknown exception");
  }
  return false;
}

}  // namespace

void send_midi_message(int status, int data1, int data2) {
  if (auto callback = LoadCallback(&KoTU::SendMidiMessageCallback))
    Call(FailureLine::ThroughSink, "SendMidiMessageCallback", *callback, status, data1, data2);
}

void set_status_text(const char* msg) {
  // The text is converted only when a callback will receive it.
  if (auto callback = LoadCallback(&KoTU::SetStatusMessageCallback))
    Call(FailureLine::ThroughSink, "SetStatusMessageCallback", *callback, std::string(msg));
}

void set_indicator_level(int which, int level) {
  if (auto callback = LoadCallback(&KoTU::SetIndicatorLevelCallback))
    Call(FailureLine::ThroughSink, "SetIndicatorLevelCallback", *callback, which, level);
}

ConsoleSink load_console_sink(int kind) {
  return KoTU::_cli_instance.With([kind](const KoTU* component) {
    ConsoleSink sink;
    if (component == nullptr) return sink;
    // The wanted kinds first: a host that narrows them before it sets the
    // sink never sees an unwanted line.
    const ConsoleLineKinds wanted = component->ConsoleLinesWanted.load(std::memory_order_relaxed);
    sink.callback = component->ConsoleLineCallback.Load();
    sink.wanted = Holds(wanted, kind == 1 ? ConsoleLineKind::Traffic : ConsoleLineKind::Event);
    return sink;
  });
}

bool hand_to_console_sink(const ConsoleSink& sink, int stream, int kind, const char* text, std::size_t length) {
  // A sink that throws has not taken the line: the caller prints it.
  return Call(FailureLine::Direct, "ConsoleLineCallback", *sink.callback,
              stream == 2 ? ConsoleStream::Error : ConsoleStream::Output,
              kind == 1 ? ConsoleLineKind::Traffic : ConsoleLineKind::Event, std::string_view(text, length));
}

bool write_console_line(int stream, int kind, const char* text, std::size_t length) {
  const ConsoleSink sink = load_console_sink(kind);
  if (!sink.callback) return false;
  if (!sink.wanted) return true;
  return hand_to_console_sink(sink, stream, kind, text, length);
}

void deliver_midi_message(const RemoteAddress& source, int status, int data1, int data2) {
  // Both slots are read at once, from the same component.
  auto [midi, from] = KoTU::_cli_instance.With([](const KoTU* component) {
    using Pair =
        std::pair<std::shared_ptr<const SendMidiMessageDelegate>, std::shared_ptr<const RemoteMidiMessageDelegate>>;
    if (component == nullptr) return Pair();
    return Pair(component->SendMidiMessageCallback.Load(), component->RemoteMidiMessageCallback.Load());
  });
  if (midi) Call(FailureLine::ThroughSink, "SendMidiMessageCallback", *midi, status, data1, data2);
  if (from) Call(FailureLine::ThroughSink, "RemoteMidiMessageCallback", *from, source, status, data1, data2);
}

void report_remote_event(RemoteEvent event, const RemoteAddress& address) {
  if (auto callback = LoadCallback(&KoTU::RemoteEventCallback))
    Call(FailureLine::ThroughSink, "RemoteEventCallback", *callback, event, address);
}

void report_remote_unreachable(const RemoteAddress& address) {
  if (auto callback = LoadCallback(&KoTU::RemoteUnreachableCallback))
    Call(FailureLine::ThroughSink, "RemoteUnreachableCallback", *callback, address);
}

void report_remote_datagram(const RemoteAddress& source, const std::uint8_t* bytes, std::size_t length) {
  if (auto callback = LoadCallback(&KoTU::RemoteDatagramCallback))
    Call(FailureLine::ThroughSink, "RemoteDatagramCallback", *callback, source, bytes, length);
}

Admission admit_remote(const RemoteAddress& address, int connected, std::string& reason) {
  auto callback = LoadCallback(&KoTU::AdmitRemoteCallback);
  if (!callback) return Admission::kNoCheck;
  bool admitted = false;
  // A check that throws refuses: a failing check must not open the door.
  if (!Call(FailureLine::ThroughSink, "AdmitRemoteCallback",
            [&] { admitted = (*callback)(address, connected, reason); })) {
    reason = "the admission check failed";
    return Admission::kRefused;
  }
  return admitted ? Admission::kAdmitted : Admission::kRefused;
}

}  // namespace KoTUCLI
