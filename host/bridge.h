// The engine's three reports to the host. Each reads its callback from the
// current component (KoTU::_cli_instance) once and, if one is set, calls it
// synchronously on the calling thread with no lock held. A report that finds
// no component or an empty slot is dropped. A callback that throws is
// contained here: an error line goes to standard error and the engine goes on.
// Internal to the library: not exported.
#pragma once

namespace KoTUCLI {

// Server thread.
void send_midi_message(int status, int data1, int data2);
// Server thread. `msg` is zero-terminated 8-bit text, passed on unchanged.
void set_status_text(const char* msg);
// A decay thread.
void set_indicator_level(int which, int level);

}  // namespace KoTUCLI
