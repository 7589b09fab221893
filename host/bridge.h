// The engine's three reports to the host. Each reads its callback from the
// current component (KoTU::_cli_instance) once and, if one is set, calls it
// synchronously on the calling thread with no lock held. A report that finds
// no component or an empty slot is dropped. A callback that throws is
// contained here: an error line goes to standard error and the engine goes on.
#pragma once

#include <cstddef>

#include "host/export.h"

namespace KoTUCLI {

// Server thread.
KOTU_API void send_midi_message(int status, int data1, int data2);
// Server thread. `msg` is zero-terminated 8-bit text, passed on unchanged.
KOTU_API void set_status_text(const char* msg);
// A decay thread.
KOTU_API void set_indicator_level(int which, int level);
// Any engine thread, and the host thread that disposes of an engine. Hands
// one whole console line (`length` bytes of `text`, its line end included)
// to the current component's ConsoleLineCallback: `stream` 1 for standard
// output, 2 for standard error; `kind` 0 for an event, 1 for a per-message
// line. False when no sink is set (or the sink threw): the caller then
// prints the line itself.
KOTU_API bool write_console_line(int stream, int kind, const char* text, std::size_t length);

}  // namespace KoTUCLI
