// kotu-hub's output port, with the notes that remotes hold there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "apps/hub/held_notes.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/midi_stream.h"
#include "apps/hub/midi_text.h"

namespace kotu_hub {

// The output port, which the hub's server thread (remote MIDI) and, for the
// releases, other threads write: one at a time. Owns the ports once they are
// open. Destroyed before what the ports' JACK watch reports to (the view).
// What goes out of it and what the held notes say agree: each datagram's
// messages are noted and put out under the same hold in which a release is
// taken from the held notes and put out, so a release (a leave, a panic,
// the stop) never comes between a note put out and that note noted as held.
//
// Threads: Play on the server thread; Release on any thread; Set, Reset and
// ports() on the main thread.
class OutputPort {
 public:
  explicit OutputPort(HeldNotes& held) : held_(held) {}
  ~OutputPort() { Reset(); }

  // Every message of a datagram from `remote`, as far as it is valid MIDI:
  // noted in the held notes, and put out if the ports are open (dropped
  // otherwise). Returns where the datagram stopped being valid MIDI, and
  // whether there was a port to put it out of. Waits only for a send under
  // way on another thread.
  MidiStreamEnd Play(const RemoteId& remote, const std::uint8_t* bytes, std::size_t n, bool* had_ports);
  // Takes the messages that end held notes, `take(held notes)`, and puts
  // them out (if the ports are open), in one hold; returns what it took.
  template <class Take>
  auto Release(Take&& take) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto taken = take(held_);
    PutOut(taken);
    return taken;
  }
  // From now on messages go to `ports` (which may be none).
  void Set(std::unique_ptr<MidiPorts> ports) {
    std::lock_guard<std::mutex> hold(mutex_);
    ports_ = std::move(ports);
  }
  // Closes the ports, once no send is using them.
  void Reset() {
    std::unique_ptr<MidiPorts> closing;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing = std::move(ports_);
    }
  }
  // The ports, for starting and stopping their input; null while there are
  // none. Main thread (the only one that sets them).
  MidiPorts* ports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ports_.get();
  }

 private:
  // With mutex_ held.
  void PutOut(const std::vector<MidiMessage>& messages);
  void PutOut(const std::vector<std::pair<RemoteId, std::vector<MidiMessage>>>& each);

  HeldNotes& held_;  // guarded by mutex_, as far as what is put out goes
  std::mutex mutex_;
  std::unique_ptr<MidiPorts> ports_;  // guarded by mutex_
};

}  // namespace kotu_hub
