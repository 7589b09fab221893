// The server thread: socket set-up, port probing, the receive loop, the
// connection handshake and the relay of MIDI data between remotes.
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/console.h"
#include "engine/engine_thread.h"
#include "engine/kotu_native.h"
#include "engine/port_probe.h"
#include "engine/wire.h"
#include "host/bridge.h"
#include "host/kotu_cli.h"

namespace kotu_native {

using kotu::net::Address6;

void KoTU::RunServer() {
  EngineThreadMark mark(this);
  PrintLine(LineKind::Event, "Starting server thread...\n");

  // A failure to create the socket is not reported by itself; it shows up as
  // the option failure below. Except where the system has no IPv6 at all:
  // then the server and discovery use IPv4 sockets, on the same ports and
  // with the same packets and lines (remotes appear as ::ffff:a.b.c.d, as
  // IPv4 remotes of a dual-stack socket do).
  if (!server_socket.Open() && errno == EAFNOSUPPORT && server_socket.OpenV4())
    PrintLine(LineKind::Event, "No IPv6 on this system: the server and discovery use IPv4 only.\n");
  if (!server_socket.SetV6Only(false)) {
    PrintErrorLine("Cannot set auto-discover network layer up.", errno);
    return;
  }

  server_address = std::make_unique<Address6>(kotu::net::UnspecifiedAddress6());
  static constexpr PortProbeLines kLines = {"Successfully bound UDP server port %i.\n",
                                            "Cannot bind UDP server port %i.\n",
                                            "All UDP ports in use. Close other instances before."};
  const bool bound = BindFirstFreePort(server_socket, *server_address, SERVER_PORT_BASE, kLines);
  if (!bound) {
    server_address.reset();
    return;
  }
  server_port.store(kotu::net::PortOf(*server_address));
  // Room for the datagrams of a busy room of remotes while this thread is
  // held up (a preemption, a slow host callback): what does not fit is lost.
  // Whatever the system grants is taken; the default is no failure.
  server_socket.SetReceiveBuffer(SERVER_RECEIVE_BUFFER);
  // What becomes of the datagrams sent to remotes that have gone: reported
  // to the host (ReportUnreachable). Where the system cannot tell, the
  // server works as before.
  server_socket.ReportUnreachable();

  {
    auto registry = std::make_unique<RemoteRegistry>();
    kotu::MutexLock hold(registry_lock);
    remotes = std::move(registry);
  }
  UpdateStatusText();

  auto source = std::make_unique<Address6>();
  // One byte more than the largest datagram, for the terminator written
  // after a full-size control packet.
  auto buffer = std::make_unique<std::uint8_t[]>(MAX_DATAGRAM + 1);
  while (server_running.load()) {
    int n;
    // What the receive returns besides a datagram is dealt with here, with
    // no line, and the receive goes on (also once stopped, so that the
    // receive the stop ends is still the one shown).
    for (;;) {
      n = server_socket.ReceiveFrom(buffer.get(), MAX_DATAGRAM, *source);
      // Woken for the reports of remotes the host has forgotten (Forget);
      // between datagrams they are looked for once each.
      if (forgotten_pending.load(std::memory_order_relaxed)) ReportForgotten();
      if (n == kotu::net::UdpSocket::kWoken) continue;
      // A report that a datagram sent to `source` found nobody there.
      if (n == kotu::net::UdpSocket::kUnreachable) {
        ReportUnreachable(*source);
        continue;
      }
      break;
    }
    PrintTraffic("Received %i bytes.\n", n);
    if (n <= 0) continue;
    HandleDatagram(buffer.get(), n, *source);
  }

  source.reset();
  buffer.reset();
  server_address.reset();
  PrintLine(LineKind::Event, "Exiting server thread.\n");
}

void KoTU::HandleDatagram(std::uint8_t* buffer, int n, const Address6& source) {
  BumpActivity(INPUT_INDICATOR);
  // Heard from: reachable again, and reported again when it is not.
  if (!unreachable_reported.empty()) unreachable_reported.erase(RemoteKey::FromAddress(source));

  const bool control = buffer[0] == 0x00;
  if (control) {
    buffer[n] = 0;
    const char* text = reinterpret_cast<const char*>(buffer + 1);
    char shown[4 * MAX_DATAGRAM + 1];
    EscapeBytes(buffer + 1, std::strlen(text), shown, sizeof shown);
    PrintLine(LineKind::Event, "Control packet: %s\n", shown);
  }

  const RemoteKey key = RemoteKey::FromAddress(source);
  const unsigned short source_port = kotu::net::PortOf(source);
  // The sender's text form, made only for the lines that show it.
  auto name_of_sender = [&source](char(&text)[65]) {
    if (!kotu::net::FormatAddress(source.bytes, text, sizeof text)) std::strcpy(text, "?");
    return text;
  };
  char name[65];

  // While this server holds port 1802, a remote at an address of this
  // machine would be the server itself: all that is sent to it comes back
  // here, and two such remotes would pass each other every data packet for
  // ever. Unless another socket holds that very address at 1802 beside the
  // server's (Windows allows it): then that is where the datagrams go, and
  // it is a remote like any other. Asked of the system, so before the lock,
  // and only for requests.
  const bool connect_request = IsControlPacket(buffer, n, CONNECT_TEXT);
  const bool from_here = connect_request && server_port.load() == SERVER_PORT_BASE && kotu::net::IsOwnAddress(source) &&
                         !kotu::net::IsHeldBesideWildcard(source, SERVER_PORT_BASE);

  // What the registry says of the sender, read under the lock. Only this
  // thread changes the registry, so it still holds when the lock has been
  // released: every console line below is printed with no lock held, since
  // the host's console-line sink may call ProcessMidiMsg, which takes it.
  bool registered = false;
  bool goodbyes = false;
  bool have_registry = false;
  Address6 stored{};
  {
    kotu::MutexLock hold(registry_lock);
    have_registry = remotes != nullptr;
    if (const Address6* found = remotes ? remotes->find(key) : nullptr) {
      registered = true;
      stored = *found;
      if (remotes->any_held()) remotes->release(key);  // heard from: reachable
    }
    goodbyes = goodbyes_sent;
  }

  // The engine is being destroyed and has said its goodbyes: a remote
  // accepted now would never hear one, so none is accepted or answered.
  auto shutting_down = [&](bool said) {
    if (!(connect_request && said)) return false;
    PrintLine(LineKind::Event, "Ignoring connection request from %s/%hu: shutting down.\n", name_of_sender(name),
              source_port);
    return true;
  };
  if (shutting_down(goodbyes)) return;

  if (!registered) {
    if (from_here) {
      PrintLine(LineKind::Event, "Ignoring connection request from own address %s/%hu.\n", name_of_sender(name),
                source_port);
    } else if (connect_request && have_registry) {
      // The host's admission check runs with the lock released, too.
      int connected = 0;
      {
        kotu::MutexLock hold(registry_lock);
        connected = static_cast<int>(remotes->size());
      }
      if (!Admit(source, connected)) return;
      {
        kotu::MutexLock hold(registry_lock);
        goodbyes = goodbyes_sent;  // they may have gone out while the host was asked
      }
      if (shutting_down(goodbyes)) return;
      PrintLine(LineKind::Event, "New remote: %s/%hu !\n", name_of_sender(name), source_port);
      Address6 copy = source;
      kotu::net::SetPort(copy, SERVER_PORT_BASE);
      std::size_t room = 0;
      {
        // Registered and answered together, unless the goodbyes went out
        // since the line: then this remote would never hear one.
        kotu::MutexLock hold(registry_lock);
        goodbyes = goodbyes_sent;
        if (!goodbyes) {
          remotes->insert(key, copy);
          RoomForFanOut();
          server_socket.SendTo(CONNECTED_PACKET.bytes, CONNECTED_PACKET.size(), copy);
          room = remotes->size();
        }
      }
      if (shutting_down(goodbyes)) return;
      GrowFanOutCrew(room);
      ReportRemoteEvent(KoTUCLI::RemoteEvent::Joined, source);
      UpdateStatusText();
    } else {
      PrintLine(LineKind::Event, "Unknown source without proper connection request.\n");
    }
    return;
  }

  if (control) {
    if (IsControlPacket(buffer, n, DISCONNECT_TEXT)) {
      PrintLine(LineKind::Event, "%s/%hu disconnecting.\n", name_of_sender(name), source_port);
      bool erased = false;
      {
        kotu::MutexLock hold(registry_lock);
        if (remotes) erased = remotes->erase(key);
      }
      // Unless the host has forgotten it meanwhile: then it has left already.
      if (!erased) return;
      ReportRemoteEvent(KoTUCLI::RemoteEvent::Left, source);
      UpdateStatusText();
    } else if (connect_request) {
      PrintLine(LineKind::Event, "Existing remote %s/%hu reconnecting.\n", name_of_sender(name), source_port);
      bool still_registered = false;
      {
        kotu::MutexLock hold(registry_lock);
        goodbyes = goodbyes_sent;
        // The host may have forgotten it since the look-up: then it has
        // had its goodbye, and is not told it is connected.
        still_registered = remotes && remotes->find(key) != nullptr;
        if (!goodbyes && still_registered)
          server_socket.SendTo(CONNECTED_PACKET.bytes, CONNECTED_PACKET.size(), stored);
      }
      if (shutting_down(goodbyes) || !still_registered) return;
      ReportRemoteEvent(KoTUCLI::RemoteEvent::Reconnected, source);
    }
    return;
  }

  // A data packet from a known remote: first to the host, with no lock held
  // (its first message, then the whole datagram), then to every other
  // remote, whole and unchanged (also when the host has forgotten the sender
  // meanwhile: it came while the sender was registered). Once the goodbyes
  // have gone (the engine is being destroyed, and this datagram came before
  // the socket was closed), it is relayed to nobody: each remote's goodbye
  // is the last it hears.
  DeliverMidi(buffer, n, source);
  KoTUCLI::report_remote_datagram(std::bit_cast<KoTUCLI::RemoteAddress>(source), buffer, static_cast<std::size_t>(n));
  kotu::MutexLock hold(registry_lock);
  if (remotes && !goodbyes_sent && remotes->size() != 0) SendToRemotes(buffer, static_cast<std::size_t>(n), &key, true);
}

}  // namespace kotu_native
