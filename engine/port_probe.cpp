// The search for a free port that both services make at start-up.
#include "engine/port_probe.h"

#include <cerrno>
#include <cstdio>

#include "engine/console.h"
#include "engine/wire.h"

namespace kotu_native {

bool BindFirstFreePort(kotu::net::UdpSocket& socket, kotu::net::Address6& address, std::uint16_t base,
                       const PortProbeLines& lines) {
  for (int i = 0; i < PORT_ATTEMPTS; ++i) {
    const int port = base + i;
    // Written into the caller's own address, not a copy: RunServer reads the bound port back from
    // it.
    kotu::net::SetPort(address, static_cast<std::uint16_t>(port));
    if (socket.Bind(address)) {
      PrintLine(LineKind::Event, lines.bound, port);
      return true;
    }
    // Saved before the next line is printed, since printing may overwrite errno and the final
    // error line needs the bind's own code.
    const int error = errno;
    PrintLine(LineKind::Event, lines.taken, port);
    if (i == PORT_ATTEMPTS - 1) PrintErrorLine(lines.all_taken, error);
  }
  return false;
}

}  // namespace kotu_native
