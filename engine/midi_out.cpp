// Outgoing MIDI: the host's Note off, Note on and Control Change messages,
// sent to every registered remote (or to every one but one), and the host's
// raw MIDI bytes, one datagram to every registered remote; and the fan-out
// that sends one datagram to many remotes, for them and for the relay.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <vector>

#include "engine/console.h"
#include "engine/engine_thread.h"
#include "engine/kotu_native.h"
#include "engine/wire.h"
#include "net/link_reach.h"

namespace kotu_native {

void KoTU::ProcessMidiMsg(int status, int data1, int data2) { SendHostMessage(nullptr, status, data1, data2); }

void KoTU::ProcessMidiMsgToAllBut(const std::uint8_t except[16], int status, int data1, int data2) {
  const RemoteKey key = RemoteKey::FromAddress(except);
  SendHostMessage(&key, status, data1, data2);
}

void KoTU::SendHostMessage(const RemoteKey* except, int status, int data1, int data2) {
  const bool outermost = !IsOwnThread();
  {
    EngineThreadMark mark(this);
    host_calls.fetch_add(1);
    SendMidiMsg(except, status, data1, data2);
  }
  // This engine may be gone by now; only the pointer is compared.
  if (outermost) FinishDestructionLeftHere(this);
}

void KoTU::SendMidiMsg(const RemoteKey* except, int status, int data1, int data2) {
  ConsoleScope console(Console());  // the host thread's lines too
  // The call's last touch of the engine: its destruction may go on from
  // the moment the count drops (under the lock, so not before the unlock).
  auto uncount = [this]() KOTU_REQUIRES(registry_lock) {
    if (host_calls.fetch_sub(1) == 1) host_calls_ended.notify_all();
  };
  // The type is the 32-bit value shifted right arithmetically, so only
  // status values 0x80-0x8F, 0x90-0x9F and 0xB0-0xBF pass.
  switch (status >> 4) {
    case 8:
      PrintTraffic("Note off: %i (velocity: %i)\n", data1, data2);
      break;
    case 9:
      PrintTraffic("Note on: %i (velocity: %i)\n", data1, data2);
      break;
    case 11:
      PrintTraffic("CC: %u = %u\n", static_cast<unsigned>(data1), static_cast<unsigned>(data2));
      break;
    default:
      PrintTraffic("Unknown: %u\n", static_cast<unsigned>(status));
      {
        kotu::MutexLock hold(registry_lock);
        uncount();
      }
      return;
  }

  BumpActivity(OUTPUT_INDICATOR);

  const std::uint8_t packet[3] = {static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(data1 & 0xFF),
                                  static_cast<std::uint8_t>(data2 & 0xFF)};
  kotu::MutexLock hold(registry_lock);
  // Nothing goes out after the goodbyes (the sink may have disposed of
  // this engine while the line above was printed).
  if (remotes && !goodbyes_sent) SendToRemotes(packet, sizeof packet, except);
  uncount();
}

void KoTU::SendToRemotes(const std::uint8_t* data, std::size_t n, const RemoteKey* except, bool relay) {
  fan_out.clear();
  // The clock is read only while some remote is held.
  const bool holding = remotes->any_held();
  const auto now = holding ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  for (const auto& [key, address] : *remotes) {
    if (except != nullptr && key == *except) continue;
    if (holding && !TakesCopy(key, address, now)) continue;
    fan_out.push_back(&address);
  }
  if (fan_out.empty()) return;
  SendFanOut(data, n, relay);
  HoldUnreachableIfFilling();
}

bool KoTU::TakesCopy(const RemoteKey& key, const kotu::net::Address6& address,
                     std::chrono::steady_clock::time_point now) {
  std::chrono::steady_clock::time_point* last = remotes->held(key);
  if (last == nullptr) return true;
  if (now - *last < HELD_COPY_INTERVAL) return false;
  *last = now;
  // This copy goes either way: to a remote that is back, or as the one that
  // makes the system look it up again.
  if (kotu::net::ReachOf(address) != kotu::net::LinkReach::kUnknown) remotes->release(key);
  return true;
}

void KoTU::HoldUnreachableIfFilling() {
  // Looked at every few fan-outs: far fewer copies than fill half the
  // queue go out in between.
  if (++fan_outs_unchecked < HOLD_CHECK_FAN_OUTS) return;
  fan_outs_unchecked = 0;
  if (!server_socket.SendQueueOverHalf()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_hold_check < HOLD_CHECK_INTERVAL) return;
  last_hold_check = now;
  // One question for all of them: in a busy room the queue may fill for
  // other reasons, and a question per remote would hold the lock long.
  const std::vector<std::array<std::uint8_t, 16>> unresolved = kotu::net::UnresolvedNeighbours();
  if (unresolved.empty()) return;
  for (const auto& [key, address] : *remotes) {
    std::array<std::uint8_t, 16> bytes;
    std::copy(std::begin(address.bytes), std::end(address.bytes), bytes.begin());
    if (remotes->held(key) == nullptr && std::binary_search(unresolved.begin(), unresolved.end(), bytes))
      remotes->hold(key, now);
  }
}

void KoTU::SendFanOut(const std::uint8_t* data, std::size_t n, bool relay) {
  // A room too large for one thread to keep up with: its helpers take
  // their runs of the key order, and all have sent when this returns, so
  // each remote still gets its datagrams in the order they came. Only
  // while the server thread falls behind: otherwise every copy goes out
  // here, in key order, as in a small room.
  if (relay && fan_out_crew.Helpers() > 0 && FanOutCrew::HelpersFor(fan_out.size()) > 0 && RelayFallsBehind()) {
    fan_out_crew.SendToEach(data, n, fan_out.data(), fan_out.size());
    return;
  }
  server_socket.SendToEach(data, n, fan_out.data(), fan_out.size());
}

bool KoTU::RelayFallsBehind() {
  const auto now = std::chrono::steady_clock::now();
  if (server_socket.HasQueued()) relay_shared_until = now + RELAY_SHARED_HOLD;
  return now < relay_shared_until;
}

void KoTU::GrowFanOutCrew(std::size_t remotes_now) {
  // A relay goes to every remote but its sender.
  const std::size_t helpers = FanOutCrew::HelpersFor(remotes_now - 1);
  if (helpers > fan_out_crew.Helpers()) fan_out_crew.Grow(helpers);
}

void KoTU::RoomForFanOut() {
  const std::size_t wanted = remotes->size();
  if (fan_out.capacity() < wanted) fan_out.reserve(std::max(wanted, 2 * fan_out.capacity()));
}

const char* KoTU::MidiBytesProblem(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return "no bytes";
  if (bytes == nullptr) return "no buffer";
  if (length > static_cast<std::size_t>(MAX_DATAGRAM)) return "more bytes than one datagram holds (1500)";
  if (bytes[0] < 0x80) return "the first byte is not a status byte";
  return nullptr;
}

void KoTU::ProcessMidiBytes(const std::uint8_t* bytes, std::size_t length) {
  PrintTraffic("MIDI bytes: %u (status: %u)\n", static_cast<unsigned>(length), unsigned{bytes[0]});
  BumpActivity(OUTPUT_INDICATOR);
  kotu::MutexLock hold(registry_lock);
  if (!remotes) return;
  SendToRemotes(bytes, length, nullptr);
}

}  // namespace kotu_native
