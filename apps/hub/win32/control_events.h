// The console control events as kotu-hub takes them on Windows.
#pragma once

namespace kotu_hub {

// The C library's number of the signal that console control event `event`
// (CTRL_C_EVENT and the others) stands for, or 0 for an event that does not
// stop the hub.
int SignalOfControlEvent(unsigned long event);

// What the console control handler does with `event` before it returns or
// waits: records it as a stop of the process's StopSignals and wakes the
// thread that waits for it. False when it is no stop or there is no
// StopSignals. Any thread; prints nothing.
bool RequestStop(unsigned long event);

}  // namespace kotu_hub
