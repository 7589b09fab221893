// Real-time scheduling for a thread that carries MIDI, when a host asks for
// it: SCHED_FIFO, as JACK clients run their process threads.
#pragma once

#include <string>
#include <thread>

namespace kotu_native {

// Asks for SCHED_FIFO at `priority` (1 to 99) for `thread`, with the calling
// thread's privileges. Returns 0 when granted. Otherwise changes nothing and
// returns the C error code, with `refusal` set to the start of the line that
// says so, to which ": " and the error's text belong: "Cannot get real-time
// scheduling (SCHED_FIFO, priority P, RLIMIT_RTPRIO L)" (without the limit
// where the system has none, such as Windows, where it is always refused).
int RequestFifoScheduling(std::thread& thread, int priority, std::string& refusal);

// Puts the calling thread back to the system's normal scheduling (SCHED_OTHER,
// nice value kept): for a thread of the library's own that a real-time
// thread started and that would otherwise inherit its policy. Lowering
// needs no privilege. Nothing where the system has no SCHED_FIFO.
void UseNormalScheduling();

}  // namespace kotu_native
