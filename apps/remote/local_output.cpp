/*
 * Splits each datagram from the hub into messages, records the channel messages in held_ and sends
 * all of them to the port. ReleaseAll later ends what that record shows as held.
 */
#include "apps/remote/local_output.h"

namespace kotu_remote {

namespace {
const kotu_hub::RemoteId kTheHub{};  // the only source of what the port puts out
}  // namespace

kotu_hub::MidiStreamEnd LocalOutput::Play(const std::uint8_t* data, std::size_t n) {
  std::lock_guard<std::mutex> one_at_a_time(sending_);
  kotu_hub::MidiStream stream(data, n);
  const std::uint8_t* m = nullptr;
  std::size_t size = 0;
  while (stream.Next(&m, &size)) {
    // System messages (0xF0 and up) hold no note; absent data bytes count as 0.
    if (m[0] < 0xF0) held_.Played(kTheHub, m[0], size > 1 ? m[1] : 0, size > 2 ? m[2] : 0);
    if (ports_ != nullptr) ports_->SendBytes(m, size);
  }
  return stream.End();
}

void LocalOutput::ReleaseAll() {
  std::lock_guard<std::mutex> one_at_a_time(sending_);
  for (const kotu_hub::MidiMessage& m : held_.Release(kTheHub))
    if (ports_ != nullptr) ports_->Send(m.status, m.data1, m.data2);
}

}  // namespace kotu_remote
