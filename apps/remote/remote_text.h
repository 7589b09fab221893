// kotu-remote's texts and its reading of the hub's datagrams.
#pragma once

#include <chrono>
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

// The round trip in the bar: "round trip 0.21 ms", three digits at most
// (0.00 to 9.99, 10.0 to 99.9, then whole milliseconds).
std::string RoundTripText(std::chrono::microseconds round_trip);

// The line for a hub that answers discovery but none of `requests`
// requests to join it (a hub that does not admit this address: kotu-hub's
// --allow, --max-remotes), without the program's name.
std::string NotAdmittedText(const KoTUCLI::HubAddress& hub, int requests);

// One line of --list: "fe80::1%eth0 1802 studio.local" (no name: "... 1802").
std::string HubListLine(const KoTUCLI::HubAddress& hub, const std::string& name);

// The channel message at the start of a datagram from the hub, for the
// local output port: a status byte 80 to EF and its data bytes (00 to 7F),
// whole in the datagram; a Program Change or channel pressure has data2 -1.
// Nothing for anything else.
std::optional<kotu_hub::MidiMessage> FirstChannelMessage(const std::uint8_t* data, std::size_t n);

}  // namespace kotu_remote
