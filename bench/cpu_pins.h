// Optional CPU pinning for the benchmark (--pin SENDER,RELAY): the sending
// thread on one CPU, the relaying thread (the hub's server thread or the
// floor's) on another, everything else of the process on the CPUs it was
// allowed besides those two. Each run of hub and floor then meets the same
// placement, so what varies between them is the relay, not where the
// scheduler happened to put its threads.
#pragma once

namespace kotu::bench {

// Takes the two CPUs out of the calling thread's allowed set, which is then
// the set of every other thread; false (and nothing changed) when they are
// not both in it or are the same.
bool SetPins(int sender_cpu, int relay_cpu);
bool PinsSet();

// The calling thread to the sender's CPU, back to the others' set, or, once
// per thread, to the relay's CPU. Each does nothing without pins.
void PinToSender();
void PinToOthers();
void PinToRelayOnce();

}  // namespace kotu::bench
