// The engine's three reports to the host. Each reads its callback from the
// current component (KoTU::_cli_instance) once and, if one is set, calls it
// synchronously on the calling thread with no lock held. A report that finds
// no component or an empty slot is dropped. A callback that throws is
// contained here: an error line goes to standard error and the engine goes on.
// Internal to the library: not exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/kotu_cli.h"
#include "host/remote_address.h"

namespace KoTUCLI {

// Server thread.
void send_midi_message(int status, int data1, int data2);
// The engine's names thread (the server thread where none can be had).
// `msg` is zero-terminated 8-bit text, passed on unchanged.
void set_status_text(const char* msg);
// A decay thread.
void set_indicator_level(int which, int level);
// Any engine thread, and the host thread that disposes of an engine. Hands
// one whole console line (`length` bytes of `text`, its line end included)
// to the current component's ConsoleLineCallback: `stream` 1 for standard
// output, 2 for standard error; `kind` 0 for an event, 1 for a per-message
// line. False when no sink is set (or the sink threw): the caller then
// prints the line itself. A line of a kind the sink does not want counts as
// handed over.
bool write_console_line(int stream, int kind, const char* text, std::size_t length);

// The same in two steps, for a caller that formats a line only if someone
// reads it: the current component's sink as it is now, read once.
struct ConsoleSink {
  std::shared_ptr<const ConsoleLineDelegate> callback;  // empty: no sink, the line is printed
  bool wanted = true;                                   // with a sink: whether it wants this kind
  // Whether the line need not be formatted at all.
  bool Unwanted() const { return callback && !wanted; }
};
// Any thread.
ConsoleSink load_console_sink(int kind);
// Hands a line to `sink`'s callback (which must be set and want it). False
// when the sink threw: the caller then prints the line itself.
bool hand_to_console_sink(const ConsoleSink& sink, int stream, int kind, const char* text, std::size_t length);

// The optional reports about remotes (the component's Remote... slots).
enum class RemoteEvent;

// Server thread. A message from `source`: send_midi_message, then the
// source report. Neither copies nor formats anything for an empty slot.
void deliver_midi_message(const RemoteAddress& source, int status, int data1, int data2);
// Server thread.
void report_remote_event(RemoteEvent event, const RemoteAddress& address);
// Server thread.
void report_remote_unreachable(const RemoteAddress& address);
// Server thread, after deliver_midi_message: a registered remote's whole
// data packet. Copies nothing for an empty slot.
void report_remote_datagram(const RemoteAddress& source, const std::uint8_t* bytes, std::size_t length);

// What the host's admission check made of a request.
enum class Admission {
  kNoCheck,   // no check is set: admitted, and nothing to say about it
  kAdmitted,  // the check admitted it
  kRefused,   // the check refused it (or threw); `reason` says why, if it can
};
// Server thread, with no engine lock held.
Admission admit_remote(const RemoteAddress& address, int connected, std::string& reason);

}  // namespace KoTUCLI
