// The platform's socket headers, and the few names in which BSD sockets and
// Winsock differ, for the parts of the socket layer that are the same text on
// both: the system calls themselves are the same there, only their types,
// the way a failure is reported and the close differ. Not a public header.
#pragma once

#ifdef _WIN32
#include "net/win32/winsock_api.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/address.h"
#include "net/socket.h"

namespace kotu::net::native {

#ifdef _WIN32
using Socket = SOCKET;
using AddressLength = int;  // of getsockname's and recvfrom's length
using NameLength = int;     // of gethostname's buffer size
inline constexpr Socket kNoSocket = INVALID_SOCKET;
// A socket for a lookup of the system's own, not inherited by child processes.
inline Socket OpenUdp6() {
  const SOCKET s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}
inline void Close(Socket s) { closesocket(s); }
// True for a call's result of 0; otherwise false, with the C error code set
// from Winsock's.
inline bool Succeeded(int result) {
  if (result == 0) return true;
  SetErrnoFromWsa();
  return false;
}
#else
using Socket = int;
using AddressLength = socklen_t;
using NameLength = std::size_t;
inline constexpr Socket kNoSocket = -1;
inline Socket OpenUdp6() { return socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
inline void Close(Socket s) { close(s); }
// True for a call's result of 0; otherwise false, with errno as the call set it.
inline bool Succeeded(int result) { return result == 0; }
#endif

inline Socket AsSocket(Handle h) { return static_cast<Socket>(h); }
inline const sockaddr* AsSockaddr(const Address6& a) { return reinterpret_cast<const sockaddr*>(&a); }
inline sockaddr* AsSockaddr(Address6& a) { return reinterpret_cast<sockaddr*>(&a); }

// The IPv4 socket address of `a` (IPv4-mapped, or the unspecified address
// as 0.0.0.0), for a slot opened with OpenV4. False, with EAFNOSUPPORT, for
// any other IPv6 address.
inline bool ToV4(const Address6& a, sockaddr_in& out) {
  static const std::uint8_t kZero[16] = {};
  const bool unspecified = std::memcmp(a.bytes, kZero, 16) == 0;
  if (!unspecified && !IsV4Mapped(a.bytes)) {
    errno = EAFNOSUPPORT;
    return false;
  }
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = a.port_be;
  if (!unspecified) std::memcpy(&out.sin_addr, a.bytes + 12, 4);
  return true;
}

// The IPv4-mapped record of an IPv4 socket address.
inline Address6 FromV4(const sockaddr_in& in) {
  Address6 a = UnspecifiedAddress6();
  a.port_be = in.sin_port;
  a.bytes[10] = 0xFF;
  a.bytes[11] = 0xFF;
  std::memcpy(a.bytes + 12, &in.sin_addr, 4);
  return a;
}

// False, with the C error code EBADF, for an empty slot.
inline bool HasSocket(Handle h) {
  if (h != net::kNoSocket) return true;
  errno = EBADF;
  return false;
}

}  // namespace kotu::net::native
