// The machine's addresses on Windows, from the IP helper library.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before iphlpapi.h, which needs its types.
#include <iphlpapi.h>

#include <vector>

#include "apps/hub/local_addresses.h"

namespace kotu_hub {

std::vector<LocalAddress> ListLocalAddresses() {
  std::vector<LocalAddress> found;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result =
        GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return found;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    // Windows names the interface of a link-local address by its number.
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next)
      if (const auto a = InterfaceAddress(u->Address.lpSockaddr, nullptr)) found.push_back(*a);
  }
  return found;
}

}  // namespace kotu_hub
