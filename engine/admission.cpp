// The host's admission check on a new remote, and the line for a refusal.
#include <bit>
#include <cstdio>
#include <string>

#include "engine/console.h"
#include "engine/kotu_native.h"
#include "host/bridge.h"

namespace kotu_native {

// Server thread, registry_lock released: the check is a host callback.
// Without a check every request is admitted and nothing is printed.
bool KoTU::Admit(const kotu::net::Address6& source, int connected) {
  std::string reason;
  const auto admission = KoTUCLI::admit_remote(std::bit_cast<KoTUCLI::RemoteAddress>(source), connected, reason);
  if (admission != KoTUCLI::Admission::kRefused) return true;

  const RefusalLog::Decision decision = refusals.Refused(RefusalLog::Clock::now());
  if (!decision.show) return false;
  if (decision.unshown > 0) PrintLine(LineKind::Event, "%lu more refused remotes not shown.\n", decision.unshown);
  char name[65];
  if (!kotu::net::FormatAddress(source.bytes, name, sizeof name)) name[0] = '?', name[1] = '\0';
  const std::string why = reason.empty() ? std::string("refused by the host") : EscapeText(reason);
  PrintLine(LineKind::Event, "Refused remote %s/%hu: %s\n", name,
            static_cast<unsigned short>(kotu::net::PortOf(source)), why.c_str());
  return false;
}

}  // namespace kotu_native
