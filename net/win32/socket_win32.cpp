// The UDP socket slot on Winsock (what is the same on every platform is in
// ../socket.cpp).
//
// closesocket() would end a recvfrom blocked in another thread here, but the
// system may hand the closed handle's number to a new socket at once, and a
// thread that had just read the number would then use a stranger's socket.
// So Stop() closes nothing, as on POSIX: every slot has a manual-reset event,
// which the socket signals (WSAEventSelect, FD_READ) when a datagram arrives
// and Stop() signals for good. A receive that finds nothing queued waits on
// that event; the handle is closed by Release() once the worker is joined.
//
// WSAEventSelect makes the socket non-blocking, so a send that finds the
// send buffer full waits for room with select() and tries again, as a
// blocking send would.
//
// Every open socket holds a reference on the socket library of its own
// (WSAStartup in Open, WSACleanup in Release), so that the engine's
// WSACleanup, which comes before the workers are joined, never frees a
// handle that Release() will still close, and a socket that a worker creates
// after it can still be created.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/native_sockets.h"
#include "net/socket.h"
#include "net/win32/winsock_api.h"

namespace kotu::net {

static_assert(static_cast<Handle>(INVALID_SOCKET) == kNoSocket, "INVALID_SOCKET is the empty slot");
static_assert(sizeof(WSADATA) <= sizeof(SocketLibraryData::storage), "the start-up record fits");

namespace {

constexpr WORD kVersion = MAKEWORD(2, 2);

using native::AsSockaddr;
using native::AsSocket;
HANDLE AsEvent(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Starts the library for one more user and checks that it is version 2.2.
int StartVersion22(WSADATA& data) {
  const int error = WSAStartup(kVersion, &data);
  if (error != 0) return error;
  if (data.wVersion != kVersion) {
    WSACleanup();
    return WSAVERNOTSUPPORTED;
  }
  return 0;
}

}  // namespace

bool StartSocketLibrary(SocketLibraryData& data) {
  WSADATA wsa{};
  // WSAStartup reports its failure as its result, not in WSAGetLastError().
  const int error = StartVersion22(wsa);
  if (error != 0) {
    errno = ErrnoFromStartupError(error);
    return false;
  }
  std::memcpy(data.storage, &wsa, sizeof wsa);
  return true;
}

void StopSocketLibrary() { WSACleanup(); }

namespace {

// A dual-stack UDP socket bound to `address` at `port`, or INVALID_SOCKET
// with the Winsock error in `error`.
SOCKET BoundProbe(const Address6& address, std::uint16_t port, int& error) {
  const SOCKET s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    error = WSAGetLastError();
    return s;
  }
  const DWORD off = 0;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  Address6 at = address;
  at.family = AF_INET6;
  at.flowinfo = 0;
  SetPort(at, port);
  if (bind(s, AsSockaddr(at), kAddress6Length) != 0) {
    error = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

bool IsHeldBesideWildcard(const Address6& address, std::uint16_t port) {
  int error = 0;
  // Whether this system lets a socket bind the address beside a wildcard
  // bind at all: tried on a port of the probe's own, where nobody else is.
  const SOCKET wildcard = BoundProbe(UnspecifiedAddress6(), 0, error);
  if (wildcard == INVALID_SOCKET) return false;
  Address6 chosen{};
  int length = kAddress6Length;
  const bool named = getsockname(wildcard, reinterpret_cast<sockaddr*>(&chosen), &length) == 0;
  const SOCKET beside = named ? BoundProbe(address, PortOf(chosen), error) : INVALID_SOCKET;
  closesocket(wildcard);
  if (beside == INVALID_SOCKET) return false;  // it does not: as on Linux
  closesocket(beside);
  // It does. Whether a socket sits there now beside the server's.
  const SOCKET probe = BoundProbe(address, port, error);
  if (probe != INVALID_SOCKET) {
    closesocket(probe);
    return false;
  }
  return error == WSAEADDRINUSE;
}

UdpSocket::UdpSocket() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
  wake_ = reinterpret_cast<Handle>(event);
}

UdpSocket::~UdpSocket() {
  Release();
  CloseHandle(AsEvent(wake_));
}

bool UdpSocket::Open() { return OpenFamily(false); }
bool UdpSocket::OpenV4() { return OpenFamily(true); }

bool UdpSocket::OpenFamily(bool v4) {
  WSADATA wsa{};
  const int start_error = StartVersion22(wsa);
  if (start_error != 0) {
    errno = ErrnoFromStartupError(start_error);
    return false;
  }
  SOCKET s = INVALID_SOCKET;
  if (v4) {
    s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  } else {
    s = native::OpenUdp6();
  }
  if (s == INVALID_SOCKET) {
    SetErrnoFromWsa();
    WSACleanup();
    return false;
  }
  // An ICMP "port unreachable" for an earlier send would otherwise fail the
  // next receive with WSAECONNRESET; BSD sockets report nothing of the kind
  // on an unconnected socket. Where the option is unknown there is nothing
  // to switch off.
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  if (WSAEventSelect(s, AsEvent(wake_), FD_READ) != 0) {
    SetErrnoFromWsa();
    closesocket(s);
    WSACleanup();
    return false;
  }
  v4_.store(v4, std::memory_order_release);
  const Handle old = handle_.exchange(static_cast<Handle>(s), std::memory_order_acq_rel);
  if (old != kNoSocket) {
    closesocket(AsSocket(old));
    WSACleanup();
  }
  return true;
}

int UdpSocket::ReceiveQueued(Handle h, void* buffer, std::size_t capacity, Address6& from) {
  // A datagram longer than `capacity` fails with WSAEMSGSIZE and is gone:
  // it is never handed out cut short.
  int n;
  sockaddr_in v4_from{};
  // Unset until recvfrom names a source (or, for a report, the address the
  // report is about), so that a report that names none is not taken for
  // one about the previous datagram's source.
  from.family = 0;
  if (IsV4()) {
    int v4_length = sizeof v4_from;
    n = recvfrom(AsSocket(h), static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                 reinterpret_cast<sockaddr*>(&v4_from), &v4_length);
    if (n != SOCKET_ERROR) from = native::FromV4(v4_from);
  } else {
    int from_length = kAddress6Length;
    n = recvfrom(AsSocket(h), static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
  }
  if (n != SOCKET_ERROR) return n;
  const int error = WSAGetLastError();
  if (error == WSAEINTR) return kInterrupted;
  if (error == WSAEWOULDBLOCK) return kNothingQueued;
  if (reports_.load(std::memory_order_relaxed)) {
    // The report itself: the ICMP port unreachable that an earlier send
    // brought back, with the address it was sent to in `from`.
    if (error == WSAECONNRESET) {
      if (IsV4() ? v4_from.sin_family != AF_INET : from.family != AF_INET6) return kInterrupted;
      if (IsV4()) from = native::FromV4(v4_from);
      return kUnreachable;
    }
    // The time to live ran out on the way (WSAENETRESET): a report of
    // another kind, taken and dropped.
    if (error == WSAENETRESET) return kInterrupted;
  }
  errno = ErrnoFromWsaError(error);
  return -1;
}

// The reports come as failed receives: SIO_UDP_CONNRESET, which Open
// switches off, is switched on again.
bool UdpSocket::ReportUnreachable() {
  const Handle h = handle_.load(std::memory_order_acquire);
  if (!native::HasSocket(h)) return false;
  BOOL report = TRUE;
  DWORD unused = 0;
  if (WSAIoctl(AsSocket(h), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr) != 0) {
    SetErrnoFromWsa();
    return false;
  }
  reports_.store(true, std::memory_order_release);
  return true;
}

// Winsock keeps no queue of reports apart from the datagrams, and a report
// fails no send.
int UdpSocket::ReadReport(Handle, Address6&) { return kNothingQueued; }
bool UdpSocket::MayBeReport(int) const { return false; }

// Nothing queued: waits for a datagram or for Stop(). The event is reset
// before the receive's loop reads the stop flag again, so a Stop() that
// comes after that test leaves the event set and the next wait returns at
// once. recvfrom in ReceiveQueued re-arms FD_READ, so a datagram that
// arrives after it signals the event.
bool UdpSocket::WaitForDatagram(Handle h, int wait_ms) {
  const DWORD waited = WaitForSingleObject(AsEvent(wake_), wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms));
  if (waited == WAIT_FAILED) {
    errno = EINVAL;
    return false;
  }
  WSANETWORKEVENTS seen;
  WSAEnumNetworkEvents(AsSocket(h), AsEvent(wake_), &seen);
  return true;
}

int UdpSocket::SendTo(const void* data, std::size_t length, const Address6& to) {
  sockaddr_in v4{};
  const bool as_v4 = IsV4();
  if (as_v4 && !native::ToV4(to, v4)) return -1;
  for (;;) {
    const Handle h = handle_.load(std::memory_order_acquire);
    if (stopped_.load() || h == kNoSocket) {
      errno = EBADF;
      return -1;
    }
    const int n = as_v4 ? sendto(AsSocket(h), static_cast<const char*>(data), static_cast<int>(length), 0,
                                 reinterpret_cast<const sockaddr*>(&v4), sizeof v4)
                        : sendto(AsSocket(h), static_cast<const char*>(data), static_cast<int>(length), 0,
                                 AsSockaddr(to), kAddress6Length);
    if (n != SOCKET_ERROR) return n;
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) {
      errno = ErrnoFromWsaError(error);
      return -1;
    }
    // The send buffer is full: wait until it has room.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(AsSocket(h), &writable);
    if (select(0, nullptr, &writable, nullptr, nullptr) == SOCKET_ERROR) {
      SetErrnoFromWsa();
      return -1;
    }
  }
}

// Winsock has no call that sends one datagram to many addresses at once
// (WSASendMsg takes one destination), so each copy is a send of its own.
// Winsock's FIONREAD counts every waiting byte, but nothing here needs it:
// the fan-out stays on the server thread (FanOutCrew::HelpersFor).
bool UdpSocket::HasQueued() const { return false; }

bool UdpSocket::SendQueueOverHalf() const { return false; }

std::size_t UdpSocket::SendToEach(const void* data, std::size_t length, const Address6* const* to, std::size_t count) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (SendTo(data, length, *to[i]) >= 0) ++sent;
  return sent;
}

// The event is reset by the next wait (WSAEnumNetworkEvents), after which
// the receive's loop sees the flag.
void UdpSocket::Wake() {
  woken_.store(true);
  SetEvent(AsEvent(wake_));
}

void UdpSocket::Stop() {
  stopped_.store(true);
  // The event stays set from here on, so every later wait returns too.
  SetEvent(AsEvent(wake_));
}

void UdpSocket::Release() {
  const Handle h = handle_.exchange(kNoSocket, std::memory_order_acq_rel);
  if (h != kNoSocket) {
    closesocket(AsSocket(h));
    WSACleanup();
  }
}

}  // namespace kotu::net
