// Fuzz target: the server's handling of received datagrams, against a model
// of what it must do. An input is a set of remotes registered beforehand and
// a sequence of datagrams, each from a source the input names (fuzz_support.h):
//
//   byte 0     bit i set: table source i (0..7) is registered, at port 1802
//   then       datagrams, as ReadDatagram reads them
//
// For every datagram the target checks, against its own model of the
// registry: the console lines, the datagrams sent (bytes, destination record,
// order), the MIDI and status reports to the host and their order, and
// afterwards the registry itself.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/wire.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/engine_probe.h"

namespace kotu::fuzz {
namespace {

using kotu_native::EngineProbe;

// A remote's identity as the model keeps it, apart from the engine's
// RemoteKey: its 16 address bytes. Remotes are ordered as two little-endian
// halves, bytes 0-7 before bytes 8-15, each half compared from its last byte
// (the most significant) down.
struct ModelKey {
  std::array<std::uint8_t, 16> bytes;
  bool operator==(const ModelKey&) const = default;
};
struct ModelOrder {
  bool operator()(const ModelKey& a, const ModelKey& b) const {
    for (int half : {0, 8})
      for (int i = half + 7; i >= half; --i)
        if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i];
    return false;
  }
};
using Model = std::map<ModelKey, net::Address6, ModelOrder>;

ModelKey KeyOf(const net::Address6& a) {
  ModelKey key;
  std::copy(a.bytes, a.bytes + 16, key.bytes.begin());
  return key;
}

// Bytes from..from+7 as a little-endian integer: a half of the engine's key.
std::uint64_t Half(const ModelKey& key, int from) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{key.bytes[from + i]} << (8 * i);
  return value;
}

// "CONNECTED/HELOHOY" as a control packet.
const std::vector<std::uint8_t> kConnected = {0x00, 'C', 'O', 'N', 'N', 'E', 'C', 'T', 'E',
                                              'D',  '/', 'H', 'E', 'L', 'O', 'H', 'O', 'Y'};

bool Is(const std::vector<std::uint8_t>& d, std::string_view text) {
  return d.size() == text.size() + 1 && d[0] == 0 && std::equal(text.begin(), text.end(), d.begin() + 1);
}

Event Send(const std::vector<std::uint8_t>& bytes, const net::Address6& to) {
  Event e;
  e.kind = Event::kSend;
  e.socket = &EngineProbe::ServerSocket(Engine());
  e.bytes = bytes;
  e.to = to;
  return e;
}

Event Status(const Model& model) {
  Event e;
  e.kind = Event::kStatus;
  if (model.empty()) {
    e.text = std::string("Listening on: ") + STAND_IN_HOST_NAME + ":1802";
    return e;
  }
  // No address has a reverse name here: each is shown as its text, an
  // IPv4-mapped one as the part after "::ffff:"; the line never reaches
  // 16384 bytes and is cut after the last whole name that fits.
  e.text = "Connected to: ";
  bool first = true;
  for (const auto& [key, address] : model) {
    std::string name = AddressText(address);
    if (name.rfind("::ffff:", 0) == 0) name = name.substr(7);
    const std::size_t more = (first ? 0 : 2) + name.size();
    if (e.text.size() + more + 1 > 16384) break;
    e.text += (first ? "" : ", ") + name;
    first = false;
  }
  return e;
}

// The decode line and the report for the first message of a data packet.
void ExpectDecode(const std::vector<std::uint8_t>& d, std::string& console, std::vector<Event>& events) {
  const int status = d[0], channel = status & 0x0F, n = static_cast<int>(d.size());
  Event midi;
  midi.kind = Event::kMidi;
  midi.status = status;
  switch (status >> 4) {
    case 0x8:
    case 0x9:
    case 0xB:
      if (n < 3) return;
      console += Format((status >> 4) == 0x8   ? "Note off (channel: %i, note: %u, velocity: %u)\n"
                        : (status >> 4) == 0x9 ? "Note on (channel: %i, note: %u, velocity: %u)\n"
                                               : "CC (channel: %i, control: %u, value: %u)\n",
                        channel + 1, unsigned{d[1]}, unsigned{d[2]});
      midi.data1 = d[1];
      midi.data2 = d[2];
      break;
    case 0xC:
      if (n < 2) return;
      console += Format("PC (channel: %i, program: %u)\n", channel + 1, unsigned{d[1]});
      midi.data1 = d[1];
      midi.data2 = -1;
      break;
    case 0xE:
      if (n < 3) return;
      console += Format("Pitch (channel: %i, bend: %i)\n", channel, d[2] * 128 + d[1]);
      midi.data1 = d[1];
      midi.data2 = d[2];
      break;
    default:
      return;
  }
  events.push_back(midi);
}

// This machine's own addresses, as the stand-in has them: a connection
// request from one is ignored while the server holds port 1802, as it does,
// unless another socket holds that address beside the server's.
bool IsOwn(const net::Address6& a) {
  const std::uint8_t* b = a.bytes;
  const bool zero12 = std::all_of(b, b + 12, [](std::uint8_t x) { return x == 0; });
  if (zero12 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return true;  // :: and ::1
  if (net::IsV4Mapped(b) && (b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0))) return true;
  for (const char* text : STAND_IN_HELD_BESIDE) {
    net::Address6 held;
    net::ParseAddress(text, held);
    if (std::equal(b, b + 16, held.bytes)) return false;
  }
  for (const char* text : STAND_IN_OWN_ADDRESSES) {
    net::Address6 own;
    net::ParseAddress(text, own);
    if (std::equal(b, b + 16, own.bytes)) return true;
  }
  return false;
}

void OneDatagram(Model& model, const Datagram& d, int index) {
  const auto& bytes = d.payload;
  const ModelKey key = KeyOf(d.source);
  const std::string sender = AddressText(d.source) + "/" + std::to_string(net::PortOf(d.source));
  std::string console;
  std::vector<Event> events;

  const bool control = bytes[0] == 0;
  if (control) {
    std::size_t end = 1;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    console += "Control packet: " + Escaped(bytes.data() + 1, end - 1) + "\n";
  }
  auto known = model.find(key);
  if (known == model.end()) {
    if (Is(bytes, "CONNECT/KoTU") && IsOwn(d.source)) {
      console += "Ignoring connection request from own address " + sender + ".\n";
    } else if (Is(bytes, "CONNECT/KoTU")) {
      console += "New remote: " + sender + " !\n";
      net::Address6 stored = d.source;
      net::SetPort(stored, 1802);
      model.emplace(key, stored);
      events.push_back(Send(kConnected, stored));
      events.push_back(Status(model));
    } else {
      console += "Unknown source without proper connection request.\n";
    }
  } else if (control) {
    if (Is(bytes, "DISCONNECT/KoTU")) {
      console += sender + " disconnecting.\n";
      model.erase(known);
      events.push_back(Status(model));
    } else if (Is(bytes, "CONNECT/KoTU")) {
      console += "Existing remote " + sender + " reconnecting.\n";
      events.push_back(Send(kConnected, known->second));
    }
  } else {
    ExpectDecode(bytes, console, events);
    if (model.size() > 1)
      for (const auto& [other, address] : model)
        if (other != key) events.push_back(Send(bytes, address));
  }

  auto buffer = ReceiveBuffer(bytes);
  EngineProbe::HandleDatagram(Engine(), buffer.data(), static_cast<int>(bytes.size()), d.source);
  // The status line is made on a thread of its own once the names are known.
  Check(EngineProbe::WaitForStatusLines(Engine(), std::chrono::seconds(10)), "status line never made");

  const std::string context = "datagram " + std::to_string(index) + " of " + std::to_string(bytes.size()) +
                              " bytes from " + sender + " scope " + std::to_string(d.source.scope_id) +
                              ", first byte " + Format("0x%02x", bytes[0]);
  CheckText(TakeConsole(), console, context);
  CheckEvents(TakeEvents(), events, context);
  const auto registered = EngineProbe::Registered(Engine());
  Check(registered.size() == model.size(), context + ": registry size");
  auto m = model.begin();
  for (const auto& [k, address] : registered) {
    Check(k.first == Half(m->first, 0) && k.second == Half(m->first, 8) &&
              std::memcmp(&address, &m->second, sizeof address) == 0,
          context + ": registry entry");
    ++m;
  }
}

}  // namespace
}  // namespace kotu::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kotu::fuzz;
  namespace net = kotu::net;
  auto& engine = Engine();
  kotu_native::EngineProbe::ForgetAll(engine);
  TakeEvents();
  TakeConsole();

  InputReader in(data, size);
  Model model;
  const std::uint8_t registered = in.Byte();
  for (int i = 0; i < 8; ++i) {
    if (!(registered & (1 << i))) continue;
    net::Address6 stored = TableSource(i);
    net::SetPort(stored, 1802);
    model.emplace(KeyOf(stored), stored);
    kotu_native::EngineProbe::Register(engine, stored);
  }
  for (int index = 0; !in.AtEnd(); ++index) {
    const Datagram d = ReadDatagram(in);
    // An empty datagram is skipped by the server loop before any handling.
    if (d.payload.empty()) continue;
    OneDatagram(model, d, index);
  }
  return 0;
}
