// The hub's local MIDI ports. On Linux a virtual output and a virtual
// input, both named "KoTU Hub" (PortName in second_hub.h), on the ALSA
// sequencer or a JACK server, connected to existing ports if the options
// name them; on Windows, which has no virtual ports, the existing ports that
// the options name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/hub/options.h"

namespace kotu_hub {

// The MIDI systems this build can open, for --version: "ALSA, JACK", or
// "none" for a network-only build.
std::string CompiledMidiSystems();

// Owns the two ports and the thread that hands what is played into the
// input port to the hub; on JACK also the watch that closes the ports when
// the server goes away and opens them again, with the same names, when it is
// back (or first comes). Not copyable.
//
// Threads: Open, StartInput, StopInput and destruction on the main thread;
// Send on the hub's server thread (from SendMidiMessageCallback); the JACK
// watch on a thread of its own until StopInput. The MIDI system's own thread
// only queues what it receives and never waits, so it is never held up by a
// hub that is shutting down, and Send never waits for the watch.
class MidiPorts {
 public:
  // One whole message played into the input port: a channel message, a
  // system message, or system exclusive from F0 to F7 (at most 1500 bytes;
  // a longer one is dropped and said in a line). Clock and active sensing
  // are not delivered.
  using Deliver = std::function<void(const std::uint8_t* bytes, std::size_t length)>;
  // Whether the ports are open: once from Open, then on the watch thread on
  // each change.
  using StateChanged = std::function<void(bool open)>;

  // Before the hub starts: whether the existing ports that --midi-in and
  // --midi-out name are there (where the MIDI system is); if not, says so
  // in one line, naming those there are, and returns false.
  static bool CheckChoices(const Options& options);

  // Opens the ports, named `name`, on `options.midi` and says so in one
  // line on standard error. When the system is not there, or a port cannot
  // be opened, or (Windows) none is chosen, the line says what is missing
  // and what to do, and nothing is returned: the hub runs network-only. On
  // JACK, when no server runs yet, the line says so and the ports open once
  // one does. When `options.midi_in` or `options.midi_out` names no port,
  // the line names the ports there are, `*unknown_port` is set and nothing
  // is returned. Never throws.
  static std::unique_ptr<MidiPorts> Open(const Options& options, const std::string& name, StateChanged changed,
                                         bool* unknown_port);

  // --list-ports: the ports that --midi-in and --midi-out can name, on
  // standard output. Returns the exit status: 1, with a line on standard
  // error, when the system is not there.
  static int ListPorts(MidiSystem system);

  // Closes both ports; StopInput first if it has not been called.
  virtual ~MidiPorts() = default;
  MidiPorts(const MidiPorts&) = delete;
  MidiPorts& operator=(const MidiPorts&) = delete;

  // Puts a message from a remote out of the output port: a program change
  // (data2 -1) as 2 bytes, everything else as 3. A message whose data bytes
  // are not 0 to 127 is not valid MIDI; it is reported and not put out.
  // While the ports are closed (the JACK server gone) it is dropped.
  // Server thread; never waits for another thread.
  virtual void Send(int status, int data1, int data2) = 0;

  // Puts one whole, valid MIDI message out of the output port, as
  // MidiStream gives it: a channel or system common message with its
  // status byte, system exclusive from F0 to F7, or one real-time byte.
  // While the ports are closed it is dropped. Server thread; never waits
  // for another thread.
  virtual void SendBytes(const std::uint8_t* bytes, std::size_t size) = 0;

  // From now on hands every message played into the input port to
  // `deliver`, on a thread of the ports' own, in order; messages that came
  // in since Open are delivered first. Main thread.
  virtual void StartInput(Deliver deliver) = 0;

  // Closes the input port and joins the delivering thread: `deliver` is not
  // called after this returns. Main thread.
  virtual void StopInput() = 0;

 protected:
  MidiPorts() = default;
};

}  // namespace kotu_hub
