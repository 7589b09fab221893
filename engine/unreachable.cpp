// Remotes that the system reports unreachable: told to the host once each,
// until they are heard from again. The engine keeps them registered, and
// holds back the copies to those whose machine has left the link.
#include <bit>
#include <chrono>

#include "engine/kotu_native.h"
#include "host/bridge.h"
#include "host/kotu_cli.h"
#include "net/link_reach.h"

namespace kotu_native {

void KoTU::ReportUnreachable(const kotu::net::Address6& about) {
  const RemoteKey key = RemoteKey::FromAddress(about);
  kotu::net::Address6 stored{};
  bool held = false;
  {
    kotu::MutexLock hold(registry_lock);
    const kotu::net::Address6* found = remotes ? remotes->find(key) : nullptr;
    // Only what was sent to the remote itself, at its stored address's port.
    if (found == nullptr || found->port_be != about.port_be) return;
    stored = *found;
    held = remotes->held(key) != nullptr;
  }
  // One whose machine has left the link is held (SendToRemotes); one whose
  // machine is there but whose program has gone costs nothing to send to.
  // (A machine that has left sends a report for every copy the system held
  // for it: the system is asked once.)
  if (!held && kotu::net::ReachOf(stored) == kotu::net::LinkReach::kUnknown) {
    kotu::MutexLock hold(registry_lock);
    if (remotes) remotes->hold(key, std::chrono::steady_clock::now());
  }
  if (!unreachable_reported.insert(key).second) return;  // reported already
  if (forgotten_pending.load()) ReportForgotten();
  KoTUCLI::report_remote_unreachable(std::bit_cast<KoTUCLI::RemoteAddress>(stored));
}

}  // namespace kotu_native
