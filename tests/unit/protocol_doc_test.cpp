// docs/protocol.md against the library's packets: every packet the document
// shows in hex is the library's packet byte for byte, every packet the
// library has is in the document, and every near miss it lists is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/wire.h"

namespace kotu_native {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `length` is the number the document states, kept apart from bytes.size() so that the tests can
// compare the two. `line` counts from 1, for failure messages.
struct Example {
  std::string name;
  std::size_t length = 0;
  Bytes bytes;
  int line = 0;
};

// The lines "NAME LENGTH XX XX ..." of every fenced block tagged `tag`.
std::vector<Example> Block(const std::string& tag) {
  std::ifstream doc(KOTU_PROTOCOL_DOC);
  // Not fatal: an unreadable document records a failure here, the loop below reads nothing and the
  // caller gets an empty list.
  EXPECT_TRUE(doc) << "cannot read " << KOTU_PROTOCOL_DOC;
  std::vector<Example> examples;
  std::string text;
  bool inside = false;
  for (int number = 1; std::getline(doc, text); ++number) {
    if (text.rfind("```", 0) == 0) {
      // Outside a block only the exact fence opens one, so "```packets " with a trailing space
      // does not. Inside a block, a fence line of whatever tag closes it.
      inside = !inside && text == "```" + tag;
      continue;
    }
    if (!inside || text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    Example e;
    e.line = number;
    fields >> e.name >> e.length;
    // A missing or non-numeric length leaves the stream failed, so the hex loop is skipped and the
    // example is still added, without bytes.
    EXPECT_FALSE(fields.fail()) << "line " << number << ": " << text;
    std::string hex;
    while (fields >> hex) {
      EXPECT_EQ(hex.size(), 2u) << "line " << number << ": " << hex;
      // std::stoul throws on text that does not start as hex, such as "ZZ", which ends the calling
      // test.
      e.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
    }
    examples.push_back(e);
  }
  return examples;
}

Bytes Of(const std::uint8_t* data, std::size_t n) { return Bytes(data, data + n); }
Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes Pong(unsigned short port) {
  char text[16];
  // snprintf's count leaves out the terminator, so the packet ends at the last digit. The buffer
  // holds at most 15 characters of text whole.
  const int n = std::snprintf(text, sizeof text, PONG_FORMAT, port);
  return Bytes(text, text + n);
}

TEST(ProtocolDocument, PacketExamplesAreTheLibrarysPackets) {
  const std::map<std::string, Bytes> library = {
      {"CONNECT", Of(CONNECT_PACKET.bytes, CONNECT_PACKET.size())},
      {"CONNECTED", Of(CONNECTED_PACKET.bytes, CONNECTED_PACKET.size())},
      {"DISCONNECT", Of(DISCONNECT_PACKET.bytes, DISCONNECT_PACKET.size())},
      {"PING", Of(PING_TEXT)},
      {"PONG-1802", Pong(1802)},
      {"PONG-1811", Pong(1811)},
  };
  const auto examples = Block("packets");
  std::map<std::string, int> shown;
  for (const auto& e : examples) {
    // Counted before the lookup, so a name shown twice reaches 2 and fails the check at the end.
    ++shown[e.name];
    EXPECT_EQ(e.bytes.size(), e.length) << e.name << " (line " << e.line << "): the length does not match the bytes";
    const auto real = library.find(e.name);
    if (real == library.end()) {
      ADD_FAILURE() << e.name << " (line " << e.line << ") is no packet of the library";
      // Without this, `real`, which is end(), would be dereferenced below.
      continue;
    }
    EXPECT_EQ(e.bytes, real->second) << e.name << " (line " << e.line << ")";
  }
  // operator[] gives 0 for a name the document never showed, so absent and repeated packets fail
  // the same comparison.
  for (const auto& [name, bytes] : library) EXPECT_EQ(shown[name], 1) << name << " is not shown once in the document";
}

TEST(ProtocolDocument, NearMissesAreRefusedByEveryRecogniser) {
  const auto examples = Block("near-misses");
  // With an empty list the loop below would check nothing and the test would pass.
  EXPECT_GE(examples.size(), 6u) << "the near misses are gone from the document";
  for (const auto& e : examples) {
    EXPECT_EQ(e.bytes.size(), e.length) << e.name << " (line " << e.line << ")";
    const std::uint8_t* b = e.bytes.data();
    const std::size_t n = e.bytes.size();
    // Each near miss goes to all of the checks, whichever packet it resembles, so it must not pass
    // as another one either.
    EXPECT_FALSE(IsControlPacket(b, n, CONNECT_TEXT)) << e.name;
    EXPECT_FALSE(IsControlPacket(b, n, CONNECTED_TEXT)) << e.name;
    EXPECT_FALSE(IsControlPacket(b, n, DISCONNECT_TEXT)) << e.name;
    EXPECT_FALSE(IsTextDatagram(b, n, PING_TEXT)) << e.name;
  }
}

}  // namespace
}  // namespace kotu_native
