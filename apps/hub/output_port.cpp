/*
 * Splits each datagram into messages, notes those below F0 with the held notes and sends them all
 * on, under the mutex that releases take too.
 */
#include "apps/hub/output_port.h"

namespace kotu_hub {

MidiStreamEnd OutputPort::Play(const RemoteId& remote, const std::uint8_t* bytes, std::size_t n, bool* had_ports) {
  std::lock_guard<std::mutex> hold(mutex_);
  MidiStream stream(bytes, n);
  const std::uint8_t* m = nullptr;
  std::size_t size = 0;
  while (stream.Next(&m, &size)) {
    // Noted before it is put out: a note that has come out is held.
    if (m[0] < 0xF0) held_.Played(remote, m[0], size > 1 ? m[1] : 0, size > 2 ? m[2] : 0);
    // Without open ports the loop still runs to the end, so the returned end does not depend on
    // them.
    if (ports_) ports_->SendBytes(m, size);
  }
  *had_ports = ports_ != nullptr;
  return stream.End();
}

void OutputPort::PutOut(const std::vector<MidiMessage>& messages) {
  if (!ports_) return;
  for (const MidiMessage& m : messages) ports_->Send(m.status, m.data1, m.data2);
}

void OutputPort::PutOut(const std::vector<std::pair<RemoteId, std::vector<MidiMessage>>>& each) {
  for (const auto& [holder, messages] : each) PutOut(messages);
}

}  // namespace kotu_hub
