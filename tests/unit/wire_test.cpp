// Recognition of the protocol's texts: exact length, exact bytes.
#include "engine/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace kotu_native {
namespace {

// The zero byte is added as a one-character std::string, because a "\0..." literal converted
// without a length would end at once and come out empty.
std::string Datagram(const std::string& hex_or_text, bool control) {
  return control ? std::string(1, '\0') + hex_or_text : hex_or_text;
}

TEST(Wire, PacketsOnTheWire) {
  // Both sides are built with explicit lengths, since the packets start with a zero byte. 18 is
  // that byte plus the 17 characters of CONNECTED/HELOHOY; 16 below is 1 + 15.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(CONNECTED_PACKET.bytes), CONNECTED_PACKET.size()),
            std::string("\0CONNECTED/HELOHOY", 18));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(DISCONNECT_PACKET.bytes), DISCONNECT_PACKET.size()),
            std::string("\0DISCONNECT/KoTU", 16));
}

// CONNECT/KoTU is 12 characters, so its packet is 13 bytes. The row without the leading zero adds
// "x" to reach 13 as well: the length is right and only the bytes can get it refused.
TEST(Wire, ControlRecognitionNeedsExactLengthAndBytes) {
  struct Case {
    std::string datagram;
    std::string_view text;
    bool expected;
  } cases[] = {
      {Datagram("CONNECT/KoTU", true), CONNECT_TEXT, true},
      {Datagram(std::string("CONNECT/KoTU\0", 13), true), CONNECT_TEXT, false},  // 14 bytes
      {Datagram("CONNECT/KoT", true), CONNECT_TEXT, false},                      // 12 bytes
      {Datagram("CONNECT/KOTU", true), CONNECT_TEXT, false},                     // one byte off
      {Datagram("CONNECT/KoTU", false) + "x", CONNECT_TEXT, false},              // no leading zero
      {Datagram("DISCONNECT/KoTU", true), DISCONNECT_TEXT, true},
      {Datagram("DISCONNECT/KoTU!", true), DISCONNECT_TEXT, false},  // 17 bytes
      {Datagram("DISCONNECT/KoTx", true), DISCONNECT_TEXT, false},   // 16 bytes, other text
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.datagram.data());
    EXPECT_EQ(IsControlPacket(bytes, c.datagram.size(), c.text), c.expected)
        << "datagram of " << c.datagram.size() << " bytes against " << c.text;
  }
}

// PING/KoTU travels without a leading zero, unlike the control packets, so the row that puts one
// in front is refused at 10 bytes. "PING/KOTU" has the right length and one wrong byte.
TEST(Wire, PingRecognitionNeedsExactlyNineBytes) {
  struct Case {
    std::string datagram;
    bool expected;
  } cases[] = {
      {"PING/KoTU", true}, {"PING/KoTU\n", false}, {std::string("PING/KoTU\0", 10), false},
      {"PING/KoT", false}, {"PING/KOTU", false},   {std::string("\0PING/KoTU", 10), false},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.datagram.data());
    // The size comes from the std::string, so zero bytes inside or at the end count.
    EXPECT_EQ(IsTextDatagram(bytes, c.datagram.size(), PING_TEXT), c.expected) << c.datagram.size() << " bytes";
  }
}

}  // namespace
}  // namespace kotu_native
