// Remotes that the system reports unreachable: told to the host once each,
// until they are heard from again. The engine keeps them registered.
#include <bit>

#include "engine/kotu_native.h"
#include "host/bridge.h"
#include "host/kotu_cli.h"

namespace kotu_native {

void KoTU::ReportUnreachable(const kotu::net::Address6& about) {
  const RemoteKey key = RemoteKey::FromAddress(about);
  kotu::net::Address6 stored{};
  {
    kotu::MutexLock hold(registry_lock);
    const kotu::net::Address6* found = remotes ? remotes->find(key) : nullptr;
    // Only what was sent to the remote itself, at its stored address's port.
    if (found == nullptr || found->port_be != about.port_be) return;
    stored = *found;
  }
  if (!unreachable_reported.insert(key).second) return;  // reported already
  if (forgotten_pending.load()) ReportForgotten();
  KoTUCLI::report_remote_unreachable(std::bit_cast<KoTUCLI::RemoteAddress>(stored));
}

}  // namespace kotu_native
