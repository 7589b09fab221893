// The parts of the UDP socket slot that are the same on every platform: the
// options, the bind, the receive's loop and the own-address test. Start-up,
// open, the receive's system calls, send, stop and release are each
// platform's own (posix/, win32/).
#include "net/socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/native_sockets.h"

namespace kotu::net {

namespace {

bool SetIntOption(Handle h, int level, int name, int value) {
  if (!native::HasSocket(h)) return false;
  return native::Succeeded(
      setsockopt(native::AsSocket(h), level, name, reinterpret_cast<const char*>(&value), sizeof value));
}

}  // namespace

// The system's choice of source address for a datagram to `address` tells
// whether it is this machine's. On Winsock this runs on a worker thread,
// whose own socket holds the socket library started.
bool IsOwnAddress(const Address6& address) {
  const std::uint8_t* b = address.bytes;
  static const std::uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return true;                // ::
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return true;  // ::1
  // 127.0.0.0/8 and 0.0.0.0, IPv4-mapped; the system sends to them from
  // 127.0.0.1, so the test below would not tell.
  if (IsV4Mapped(b) && (b[12] == 127 || (b[12] | b[13] | b[14] | b[15]) == 0)) return true;

  const native::Socket s = native::OpenUdp6();
  if (s == native::kNoSocket) return false;
  const int off = 0;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  Address6 to = address;
  to.family = Inet6Family();
  SetPort(to, 1802);
  // Connecting a UDP socket only chooses its route and source address.
  bool own = false;
  if (connect(s, native::AsSockaddr(to), kAddress6Length) == 0) {
    Address6 from{};
    native::AddressLength length = kAddress6Length;
    if (getsockname(s, native::AsSockaddr(from), &length) == 0) own = std::memcmp(from.bytes, address.bytes, 16) == 0;
  }
  native::Close(s);
  return own;
}

bool UdpSocket::SetV6Only(bool on) {
  if (IsV4()) return native::HasSocket(handle_.load(std::memory_order_acquire));
  return SetIntOption(handle_.load(std::memory_order_acquire), IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

bool UdpSocket::SetBroadcast(bool on) {
  return SetIntOption(handle_.load(std::memory_order_acquire), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

bool UdpSocket::SetReceiveBuffer(int bytes) {
  const Handle h = handle_.load(std::memory_order_acquire);
#ifdef SO_RCVBUFFORCE
  if (SetIntOption(h, SOL_SOCKET, SO_RCVBUFFORCE, bytes)) return true;
#endif
  return SetIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool UdpSocket::JoinGroup(const std::uint8_t group[16], std::uint32_t interface_index) {
  ipv6_mreq request{};
  static_assert(sizeof request == 20, "16 group bytes and a 4-byte interface index");
  std::memcpy(&request.ipv6mr_multiaddr, group, 16);
  request.ipv6mr_interface = interface_index;
  const Handle h = handle_.load(std::memory_order_acquire);
  if (!native::HasSocket(h)) return false;
  if (IsV4()) {
    errno = EAFNOSUPPORT;
    return false;
  }
  return native::Succeeded(setsockopt(native::AsSocket(h), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                                      reinterpret_cast<const char*>(&request), sizeof request));
}

bool UdpSocket::Bind(const Address6& address) {
  const Handle h = handle_.load(std::memory_order_acquire);
  if (!native::HasSocket(h)) return false;
  if (IsV4()) {
    sockaddr_in v4{};
    if (!native::ToV4(address, v4)) return false;
    return native::Succeeded(bind(native::AsSocket(h), reinterpret_cast<const sockaddr*>(&v4), sizeof v4));
  }
  return native::Succeeded(bind(native::AsSocket(h), native::AsSockaddr(address), kAddress6Length));
}

int UdpSocket::ReceiveFrom(void* buffer, std::size_t capacity, Address6& from) {
  return Receive(buffer, capacity, from, -1);
}

int UdpSocket::ReceiveFromWithin(void* buffer, std::size_t capacity, Address6& from, int timeout_ms) {
  return Receive(buffer, capacity, from, timeout_ms < 0 ? 0 : timeout_ms);
}

int UdpSocket::Receive(void* buffer, std::size_t capacity, Address6& from, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const Handle h = handle_.load(std::memory_order_acquire);
    if (stopped_.load() || h == kNoSocket) {
      errno = EBADF;
      return -1;
    }
    // A plain load first: a receive that nobody wakes pays no more.
    if (woken_.load(std::memory_order_relaxed) && woken_.exchange(false)) return kWoken;
    // Reports first: the system fails the next receive with one (once),
    // before the datagrams queued behind it.
    if (report_pending_) {
      const int r = ReadReport(h, from);
      if (r == kUnreachable) return kUnreachable;
      if (r == kNothingQueued) report_pending_ = false;
      continue;
    }
    const int n = ReceiveQueued(h, buffer, capacity, from);
    if (n == kReportQueued) {
      report_pending_ = true;
      continue;
    }
    if (n == kInterrupted) continue;
    if (n != kNothingQueued) return n;
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      wait_ms = static_cast<int>(left);
    }
    // A datagram has come, or Stop() or Wake() was called; the loop's
    // first tests tell which.
    if (!WaitForDatagram(h, wait_ms)) return -1;
  }
}

}  // namespace kotu::net
