// The host forgetting a remote: its goodbye and its removal at once, on the
// calling thread; the line, the Left report and the status line afterwards,
// on the server thread, in order with everything else it reports.
#include <bit>
#include <cstdio>
#include <utility>
#include <vector>

#include "engine/console.h"
#include "engine/kotu_native.h"
#include "engine/wire.h"
#include "host/bridge.h"
#include "host/kotu_cli.h"

namespace kotu_native {

bool KoTU::Forget(const std::uint8_t address[16]) {
  const RemoteKey key = RemoteKey::FromAddress(address);
  // Counted as ProcessMidiMsg's calls are: a destruction handed off from a
  // callback meanwhile waits for this call before it releases anything.
  host_calls.fetch_add(1);
  kotu::MutexLock hold(registry_lock);
  bool found = false;
  if (remotes && !goodbyes_sent) {
    if (const kotu::net::Address6* stored = remotes->find(key)) {
      found = true;
      const kotu::net::Address6 gone = *stored;
      server_socket.SendTo(DISCONNECT_PACKET.bytes, DISCONNECT_PACKET.size(), gone);
      remotes->erase(key);
      forgotten.push_back(gone);
      forgotten_pending.store(true);
      server_socket.Wake();
    }
  }
  if (host_calls.fetch_sub(1) == 1) host_calls_ended.notify_all();
  return found;
}

void KoTU::ReportForgotten() {
  // A Left report may forget another remote: its reports follow here.
  while (forgotten_pending.load()) {
    std::vector<kotu::net::Address6> gone;
    {
      kotu::MutexLock hold(registry_lock);
      gone.swap(forgotten);
      forgotten_pending.store(false);
    }
    for (const kotu::net::Address6& address : gone) {
      unreachable_reported.erase(RemoteKey::FromAddress(address));
      char name[65];
      if (!kotu::net::FormatAddress(address.bytes, name, sizeof name)) name[0] = '?', name[1] = '\0';
      PrintLine(LineKind::Event, "%s/%hu forgotten.\n", name, static_cast<unsigned short>(kotu::net::PortOf(address)));
      KoTUCLI::report_remote_event(KoTUCLI::RemoteEvent::Left, std::bit_cast<KoTUCLI::RemoteAddress>(address));
    }
    if (!gone.empty()) UpdateStatusText();
  }
}

void KoTU::ReportRemoteEvent(KoTUCLI::RemoteEvent event, const kotu::net::Address6& address) {
  if (forgotten_pending.load()) ReportForgotten();
  KoTUCLI::report_remote_event(event, std::bit_cast<KoTUCLI::RemoteAddress>(address));
}

}  // namespace kotu_native
