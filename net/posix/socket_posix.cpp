// The UDP socket slot on POSIX. close() does not end a recvfrom blocked in
// another thread here, so every slot has an eventfd that Stop() signals and
// that each receive polls beside the socket.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "net/socket.h"

namespace kotu::net {

bool StartSocketLibrary(SocketLibraryData&) { return true; }
void StopSocketLibrary() {}

namespace {

const sockaddr* AsSockaddr(const Address6& a) { return reinterpret_cast<const sockaddr*>(&a); }

bool SetIntOption(Handle h, int level, int name, int value) {
  if (h == kNoSocket) {
    errno = EBADF;
    return false;
  }
  return setsockopt(static_cast<int>(h), level, name, &value, sizeof value) == 0;
}

}  // namespace

bool IsOwnAddress(const Address6& address) {
  const std::uint8_t* b = address.bytes;
  static const std::uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return true;                // ::
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return true;  // ::1
  // 127.0.0.0/8 and 0.0.0.0, IPv4-mapped; the system sends to them from
  // 127.0.0.1, so the test below would not tell.
  if (IsV4Mapped(b) && (b[12] == 127 || (b[12] | b[13] | b[14] | b[15]) == 0)) return true;

  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  Address6 to = address;
  to.family = AF_INET6;
  SetPort(to, 1802);
  // Connecting a UDP socket only chooses its route and source address.
  bool own = false;
  if (connect(fd, AsSockaddr(to), kAddress6Length) == 0) {
    Address6 from{};
    socklen_t length = kAddress6Length;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0)
      own = std::memcmp(from.bytes, address.bytes, 16) == 0;
  }
  close(fd);
  return own;
}

// A socket bound to [::]:port keeps every other socket off that port here,
// whatever address it asks for.
bool IsHeldBesideWildcard(const Address6&, std::uint16_t) { return false; }

UdpSocket::UdpSocket() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  wake_ = fd;
}

UdpSocket::~UdpSocket() {
  Release();
  close(static_cast<int>(wake_));
}

bool UdpSocket::Open() {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Handle old = handle_.exchange(fd, std::memory_order_acq_rel);
  if (old != kNoSocket) close(static_cast<int>(old));
  return true;
}

bool UdpSocket::SetV6Only(bool on) {
  return SetIntOption(handle_.load(std::memory_order_acquire), IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

bool UdpSocket::SetBroadcast(bool on) {
  return SetIntOption(handle_.load(std::memory_order_acquire), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

bool UdpSocket::JoinGroup(const std::uint8_t group[16], std::uint32_t interface_index) {
  ipv6_mreq request{};
  static_assert(sizeof request == 20, "16 group bytes and a 4-byte interface index");
  std::memcpy(&request.ipv6mr_multiaddr, group, 16);
  request.ipv6mr_interface = interface_index;
  Handle h = handle_.load(std::memory_order_acquire);
  if (h == kNoSocket) {
    errno = EBADF;
    return false;
  }
  return setsockopt(static_cast<int>(h), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

bool UdpSocket::Bind(const Address6& address) {
  Handle h = handle_.load(std::memory_order_acquire);
  if (h == kNoSocket) {
    errno = EBADF;
    return false;
  }
  return bind(static_cast<int>(h), AsSockaddr(address), kAddress6Length) == 0;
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
    Handle h = handle_.load(std::memory_order_acquire);
    if (stopped_.load(std::memory_order_acquire) || h == kNoSocket) {
      errno = EBADF;
      return -1;
    }
    socklen_t from_length = kAddress6Length;
    // MSG_TRUNC makes recvfrom report a datagram's real length, so one that
    // did not fit is recognised and dropped instead of handled cut short.
    ssize_t n = recvfrom(static_cast<int>(h), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) > capacity) {
        errno = EMSGSIZE;
        return -1;
      }
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;

    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd fds[2] = {{static_cast<int>(h), POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
    int r = poll(fds, 2, wait_ms);
    if (r < 0 && errno != EINTR) return -1;
    // Either the socket is readable or Stop() was called; the loop's first
    // test tells which.
  }
}

int UdpSocket::SendTo(const void* data, std::size_t length, const Address6& to) {
  Handle h = handle_.load(std::memory_order_acquire);
  if (stopped_.load(std::memory_order_acquire) || h == kNoSocket) {
    errno = EBADF;
    return -1;
  }
  ssize_t n;
  do {
    n = sendto(static_cast<int>(h), data, length, 0, AsSockaddr(to), kAddress6Length);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void UdpSocket::Stop() {
  stopped_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  // The eventfd stays readable from here on, so every later poll returns too.
  ssize_t ignored = write(static_cast<int>(wake_), &one, sizeof one);
  (void)ignored;
}

void UdpSocket::Release() {
  Handle h = handle_.exchange(kNoSocket, std::memory_order_acq_rel);
  if (h != kNoSocket) close(static_cast<int>(h));
}

}  // namespace kotu::net
