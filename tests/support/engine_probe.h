// Access to the engine's private steps for the fuzz targets and for tests
// that need no sockets: one datagram handled as the server loop or the
// discovery responder would handle it, and the registry read or filled under
// the engine's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/kotu_native.h"
#include "engine/remote_registry.h"
#include "net/address.h"
#include "net/socket.h"

namespace kotu_native {

struct EngineProbe {
  // The server loop's handling of one received datagram of n >= 1 bytes;
  // `buffer` needs room for a terminator after it. Call only while the
  // server thread waits in its receive (see IsRegistryPublished).
  static void HandleDatagram(KoTU& engine, std::uint8_t* buffer, int n, const kotu::net::Address6& source) {
    engine.HandleDatagram(buffer, n, source);
  }
  // The discovery responder's handling of one datagram of n >= 1 bytes;
  // `pong_text` has 16 bytes.
  static void HandleProbe(KoTU& engine, std::uint8_t* buffer, int n, kotu::net::Address6& source, char* pong_text) {
    engine.HandleProbe(buffer, n, source, pong_text);
  }

  static const kotu::net::UdpSocket& ServerSocket(const KoTU& engine) { return engine.server_socket; }
  static const kotu::net::UdpSocket& DiscoverySocket(const KoTU& engine) { return engine.discovery_socket; }
  static std::uint16_t ServerPort(const KoTU& engine) { return engine.server_port.load(); }
  // What the discovery responder reads as the server's bound port.
  static void SetServerPort(KoTU& engine, std::uint16_t port) { engine.server_port.store(port); }

  // True once the server thread has bound its socket and published the
  // registry.
  static bool IsRegistryPublished(KoTU& engine) {
    kotu::MutexLock hold(engine.registry_lock);
    return engine.remotes != nullptr;
  }
  // The registered remotes in key order, as stored.
  static std::vector<std::pair<RemoteKey, kotu::net::Address6>> Registered(KoTU& engine) {
    kotu::MutexLock hold(engine.registry_lock);
    std::vector<std::pair<RemoteKey, kotu::net::Address6>> out;
    if (engine.remotes)
      for (const auto& entry : *engine.remotes) out.push_back(entry);
    return out;
  }
  // Registers `stored` as a connection request would (the caller sets the
  // port), without a reply or a status line.
  static void Register(KoTU& engine, const kotu::net::Address6& stored) {
    kotu::MutexLock hold(engine.registry_lock);
    if (engine.remotes) engine.remotes->insert(RemoteKey::FromAddress(stored), stored);
  }
  // Destruction's first step alone: the goodbyes, after which no remote is
  // accepted any more. Destruction does not send them again.
  static void SayGoodbye(KoTU& engine) { engine.SayGoodbye(); }
  // Waits until no decay thread of the engine runs any more; false when that
  // did not happen within `timeout`.
  static bool WaitForNoDecays(KoTU& engine, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    kotu::MutexLock hold(engine.running_decays.mutex);
    while (engine.running_decays.count != 0) {
      if (engine.running_decays.ended.wait_until(hold, deadline) == std::cv_status::timeout)
        return engine.running_decays.count == 0;
    }
    return true;
  }
  // Waits until every status line asked for has been made and reported (the
  // names thread has ended); false when that did not happen within
  // `timeout`.
  static bool WaitForStatusLines(KoTU& engine, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    kotu::MutexLock hold(engine.status_requests.mutex);
    while (engine.status_requests.running) {
      if (engine.status_requests.ended.wait_until(hold, deadline) == std::cv_status::timeout)
        return !engine.status_requests.running;
    }
    return true;
  }
  // How many relayed datagrams went out through the relay's helpers.
  static std::uint64_t SharedFanOuts(const KoTU& engine) { return engine.fan_out_crew.SharedFanOuts(); }
  // Forgets every remote, without goodbyes.
  static void ForgetAll(KoTU& engine) {
    kotu::MutexLock hold(engine.registry_lock);
    if (engine.remotes) engine.remotes = std::make_unique<RemoteRegistry>();
  }
};

}  // namespace kotu_native
