// Fuzz target: the discovery responder's handling of received datagrams,
// against a model of what it must do. An input is the server port the
// responder reads and a sequence of datagrams from sources the input names
// (fuzz_support.h):
//
//   bytes 0-1  the server's bound port, big-endian (0: not bound)
//   then       datagrams, as ReadDatagram reads them
//
// For every datagram the target checks the console lines and the replies
// sent: bytes, the whole destination record, and the sending socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/wire.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/engine_probe.h"

namespace kotu::fuzz {
namespace {

using kotu_native::EngineProbe;

void OneDatagram(std::uint16_t server_port, Datagram d, int index) {
  const auto& bytes = d.payload;
  std::string console;
  std::vector<Event> events;

  std::size_t end = 0;
  while (end < bytes.size() && bytes[end] != 0) ++end;
  console += "Auto-discover received " + std::to_string(bytes.size()) + " bytes: " + Escaped(bytes.data(), end) + "\n";
  const std::string_view ping = "PING/KoTU";
  const bool probe = bytes.size() == ping.size() && std::equal(ping.begin(), ping.end(), bytes.begin());
  if (probe && server_port != 0) {
    const std::string pong = "PONG/KoTU:" + std::to_string(server_port);
    net::Address6 to = d.source;
    net::SetPort(to, 1812);
    console += "Sending \"" + pong + "\" reply to: ";
    const std::uint8_t* b = to.bytes;
    if (net::IsV4Mapped(b)) {
      console += Format("%u.%u.%u.%u\n", b[12], b[13], b[14], b[15]);
    } else {
      for (int group = 0; group < 8; ++group)
        console += Format("%u%u%c", b[2 * group], b[2 * group + 1], group < 7 ? ':' : '\n');
    }
    Event e;
    e.kind = Event::kSend;
    e.socket = &EngineProbe::DiscoverySocket(Engine());
    e.bytes.assign(pong.begin(), pong.end());
    e.to = to;
    events.push_back(e);
  }

  auto buffer = ReceiveBuffer(bytes);
  char pong_text[16];
  EngineProbe::HandleProbe(Engine(), buffer.data(), static_cast<int>(bytes.size()), d.source, pong_text);

  const std::string context = "probe " + std::to_string(index) + " of " + std::to_string(bytes.size()) +
                              " bytes from [" + AddressText(d.source) + "]:" + std::to_string(net::PortOf(d.source)) +
                              ", server port " + std::to_string(server_port);
  CheckText(TakeConsole(), console, context);
  CheckEvents(TakeEvents(), events, context);
}

}  // namespace
}  // namespace kotu::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kotu::fuzz;
  auto& engine = Engine();
  TakeEvents();
  TakeConsole();

  InputReader in(data, size);
  const std::uint16_t server_port = in.Uint16();
  kotu_native::EngineProbe::SetServerPort(engine, server_port);
  for (int index = 0; !in.AtEnd(); ++index) {
    Datagram d = ReadDatagram(in);
    // An empty datagram is skipped by the responder before any handling.
    if (d.payload.empty()) continue;
    OneDatagram(server_port, std::move(d), index);
  }
  return 0;
}
