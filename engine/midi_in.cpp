// Incoming MIDI: the first message of a remote's data packet, decoded,
// printed and handed to the host.
#include <bit>
#include <cstdio>

#include "engine/console.h"
#include "engine/kotu_native.h"
#include "host/bridge.h"
#include "host/remote_address.h"

namespace kotu_native {

// Runs on the server thread with no engine lock held; the host's MIDI
// callbacks run inside it. A message whose data bytes did not arrive (a
// datagram shorter than the message) is neither printed nor delivered; the
// relay still passes the datagram on.
void KoTU::DeliverMidi(const std::uint8_t* buffer, int n, const kotu::net::Address6& source) {
  const auto from = std::bit_cast<KoTUCLI::RemoteAddress>(source);
  const int status = buffer[0];
  const int channel = status & 0x0F;
  switch (status >> 4) {
    case 0x8:
      if (n < 3) return;
      PrintTraffic("Note off (channel: %i, note: %u, velocity: %u)\n", channel + 1, unsigned{buffer[1]},
                   unsigned{buffer[2]});
      KoTUCLI::deliver_midi_message(from, status, buffer[1], buffer[2]);
      return;
    case 0x9:
      if (n < 3) return;
      PrintTraffic("Note on (channel: %i, note: %u, velocity: %u)\n", channel + 1, unsigned{buffer[1]},
                   unsigned{buffer[2]});
      KoTUCLI::deliver_midi_message(from, status, buffer[1], buffer[2]);
      return;
    case 0xB:
      if (n < 3) return;
      PrintTraffic("CC (channel: %i, control: %u, value: %u)\n", channel + 1, unsigned{buffer[1]}, unsigned{buffer[2]});
      KoTUCLI::deliver_midi_message(from, status, buffer[1], buffer[2]);
      return;
    case 0xC:
      if (n < 2) return;
      PrintTraffic("PC (channel: %i, program: %u)\n", channel + 1, unsigned{buffer[1]});
      KoTUCLI::deliver_midi_message(from, status, buffer[1], -1);
      return;
    case 0xE:
      if (n < 3) return;
      // The channel of this line counts from 0.
      PrintTraffic("Pitch (channel: %i, bend: %i)\n", channel, buffer[2] * 128 + buffer[1]);
      KoTUCLI::deliver_midi_message(from, status, buffer[1], buffer[2]);
      return;
    default:
      // Aftertouch, channel pressure, system messages and data bytes in first
      // position are not the host's; the relay still passes them on.
      return;
  }
}

}  // namespace kotu_native
