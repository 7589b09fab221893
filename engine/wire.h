// The datagram forms, ports and limits of the hub's two UDP services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kotu_native {

inline constexpr std::uint16_t SERVER_PORT_BASE = 1802;
inline constexpr std::uint16_t DISCOVERY_PORT_BASE = 1812;
inline constexpr int PORT_ATTEMPTS = 10;
inline constexpr int MAX_DATAGRAM = 1500;
// The server socket's receive buffer asked for, in bytes: some 4,000 small
// datagrams, two seconds of a room of a hundred remotes, or 40 ms of a
// stalled thread at 100,000 datagrams a second.
inline constexpr int SERVER_RECEIVE_BUFFER = 4 << 20;
// The level every activity bump sets; the decay walks it back to 0 one step
// at a time and reports each step, so the host sees 24 down to 0.
inline constexpr int ACTIVITY_PEAK = 25;
// The two activity indicators, as the host's indicator callback numbers them.
inline constexpr int INPUT_INDICATOR = 0;   // datagrams received by the server
inline constexpr int OUTPUT_INDICATOR = 1;  // MIDI sent by the host
// Room for the discovery reply ("PONG/KoTU:" and a port), terminator included.
inline constexpr std::size_t PONG_CAPACITY = 16;

// Control texts of the server; on the wire each follows a 0x00 byte and has
// no terminator, so a control packet is exactly 1 + text length bytes.
inline constexpr std::string_view CONNECT_TEXT = "CONNECT/KoTU";         // remote -> engine, 13 bytes
inline constexpr std::string_view CONNECTED_TEXT = "CONNECTED/HELOHOY";  // engine -> remote, 18 bytes
inline constexpr std::string_view DISCONNECT_TEXT = "DISCONNECT/KoTU";   // both ways, 16 bytes

// Discovery texts: plain ASCII, no leading zero byte, no terminator.
inline constexpr std::string_view PING_TEXT = "PING/KoTU";  // exactly 9 bytes
// The reply's format; the number is the server's bound port.
inline constexpr const char* PONG_FORMAT = "PONG/KoTU:%hu";

// The IPv6 link-local all-nodes group the discovery responder joins.
inline constexpr std::uint8_t ALL_NODES_GROUP[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A control packet: the 0x00 byte and the text, as one datagram.
template <std::size_t N>
struct ControlPacket {
  std::uint8_t bytes[N + 1];
  static constexpr std::size_t size() { return N + 1; }
};

template <std::size_t N>
constexpr ControlPacket<N> MakeControlPacket(std::string_view text) {
  ControlPacket<N> p{};
  p.bytes[0] = 0;
  for (std::size_t i = 0; i < N; ++i) p.bytes[i + 1] = static_cast<std::uint8_t>(text[i]);
  return p;
}

inline constexpr auto CONNECT_PACKET = MakeControlPacket<CONNECT_TEXT.size()>(CONNECT_TEXT);
inline constexpr auto CONNECTED_PACKET = MakeControlPacket<CONNECTED_TEXT.size()>(CONNECTED_TEXT);
inline constexpr auto DISCONNECT_PACKET = MakeControlPacket<DISCONNECT_TEXT.size()>(DISCONNECT_TEXT);

// True when the n-byte datagram is exactly the control packet for `text`:
// first byte 0, length 1 + text length, and the text byte for byte.
inline bool IsControlPacket(const std::uint8_t* data, std::size_t n, std::string_view text) {
  return n == text.size() + 1 && data[0] == 0 && std::memcmp(data + 1, text.data(), text.size()) == 0;
}

// True when the n-byte datagram is exactly the text `text` (discovery form).
inline bool IsTextDatagram(const std::uint8_t* data, std::size_t n, std::string_view text) {
  return n == text.size() && std::memcmp(data, text.data(), text.size()) == 0;
}

}  // namespace kotu_native
