// kotu-remote's texts and its reading of the hub's datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/hub/midi_text.h"
#include "remote/remote_endpoint.h"

namespace kotu_remote {

// The status line for the endpoint's state, naming the hub:
// "Connected to [fe80::1%eth0]:1802".
std::string StatusText(KoTUCLI::RemoteState state, const KoTUCLI::HubAddress& hub);
// While no hub is named and none has answered yet.
inline constexpr const char* kLookingText = "Looking for a hub";

// One line of --list: "fe80::1%eth0 1802 studio.local" (no name: "... 1802").
std::string HubListLine(const KoTUCLI::HubAddress& hub, const std::string& name);

// The channel message at the start of a datagram from the hub, for the
// local output port: a status byte 80 to EF and its data bytes (00 to 7F),
// whole in the datagram; a Program Change or channel pressure has data2 -1.
// Nothing for anything else.
std::optional<kotu_hub::MidiMessage> FirstChannelMessage(const std::uint8_t* data, std::size_t n);

}  // namespace kotu_remote
