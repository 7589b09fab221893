// The UDP socket slot on POSIX (what is the same on every platform is in
// ../socket.cpp). close() does not end a recvfrom blocked in another thread
// here, so every slot has an eventfd that Stop() signals and that each
// receive polls beside the socket.
#include <time.h>  // before linux/errqueue.h, which uses struct timespec
// clang-format off
#include <linux/errqueue.h>
// clang-format on
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/native_sockets.h"
#include "net/socket.h"

namespace kotu::net {

bool StartSocketLibrary(SocketLibraryData&) { return true; }
void StopSocketLibrary() {}

using native::AsSockaddr;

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
  int fd = native::OpenUdp6();
  if (fd < 0) return false;
  v4_.store(false, std::memory_order_release);
  Handle old = handle_.exchange(fd, std::memory_order_acq_rel);
  if (old != kNoSocket) close(static_cast<int>(old));
  return true;
}

bool UdpSocket::OpenV4() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  v4_.store(true, std::memory_order_release);
  Handle old = handle_.exchange(fd, std::memory_order_acq_rel);
  if (old != kNoSocket) close(static_cast<int>(old));
  return true;
}

int UdpSocket::ReceiveQueued(Handle h, void* buffer, std::size_t capacity, Address6& from) {
  // MSG_TRUNC makes recvfrom report a datagram's real length, so one that
  // did not fit is recognised and dropped instead of handled cut short.
  ssize_t n;
  if (IsV4()) {
    sockaddr_in v4{};
    socklen_t v4_length = sizeof v4;
    n = recvfrom(static_cast<int>(h), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&v4),
                 &v4_length);
    if (n >= 0) from = native::FromV4(v4);
  } else {
    socklen_t from_length = kAddress6Length;
    n = recvfrom(static_cast<int>(h), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                 &from_length);
  }
  if (n >= 0) {
    if (static_cast<std::size_t>(n) > capacity) {
      errno = EMSGSIZE;
      return -1;
    }
    return static_cast<int>(n);
  }
  if (errno == EINTR) return kInterrupted;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingQueued;
  if (MayBeReport(errno)) return kReportQueued;
  return -1;
}

// Asked for on the socket itself: IPV6_RECVERR for what it sends over IPv6,
// IP_RECVERR for what it sends over IPv4 (to IPv4-mapped addresses, or all
// of it on an IPv4 slot). Each failed send or receive that a report causes
// is then answered here (MayBeReport), and the report itself read from the
// error queue (ReadReport).
bool UdpSocket::ReportUnreachable() {
  const Handle h = handle_.load(std::memory_order_acquire);
  if (!native::HasSocket(h)) return false;
  const int on = 1;
  bool all = true;
  bool some = false;
  if (!IsV4()) {
    const bool v6 = setsockopt(static_cast<int>(h), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
    all = all && v6;
    some = some || v6;
  }
  const int saved = errno;
  const bool v4 = setsockopt(static_cast<int>(h), IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
  all = all && v4;
  some = some || v4;
  if (!all && v4) errno = saved;
  // Once one is on, the errors come: they are taken care of from here on.
  if (some) reports_.store(true, std::memory_order_release);
  return all;
}

// The errors an ICMP report gives (the kernel's conversions of destination
// unreachable, time exceeded, parameter problem and packet too big) with
// which it fails the socket's next send or receive once.
bool UdpSocket::MayBeReport(int error) const {
  if (!reports_.load(std::memory_order_acquire)) return false;
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EACCES:
    case EMSGSIZE:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

int UdpSocket::ReadReport(Handle h, Address6& about) {
  // The report's datagram itself is not needed, only where it went (the
  // name the kernel gives with it: the original destination's address and
  // port, IPv4 ones as IPv4-mapped on an IPv6 socket) and what came back.
  std::uint8_t ignored[1];
  iovec data{ignored, sizeof ignored};
  Address6 to{};
  sockaddr_in to_v4{};
  alignas(cmsghdr) unsigned char control[512];
  msghdr m{};
  const bool v4 = IsV4();
  m.msg_name = v4 ? static_cast<void*>(&to_v4) : static_cast<void*>(&to);
  m.msg_namelen = v4 ? sizeof to_v4 : kAddress6Length;
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (recvmsg(static_cast<int>(h), &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
    if (errno == EINTR) return kInterrupted;
    return kNothingQueued;  // EAGAIN: none left (and nothing else can be done about another error)
  }
  bool unreachable = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    const bool is_report = (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR) ||
                           (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR);
    if (!is_report) continue;
    sock_extended_err e;
    std::memcpy(&e, CMSG_DATA(c), sizeof e);
    // ICMPv6 destination unreachable (type 1: no route, prohibited, address,
    // port), ICMP destination unreachable (type 3) but for code 4, which
    // asks for a smaller datagram.
    if (e.ee_origin == SO_EE_ORIGIN_ICMP6 && e.ee_type == 1) unreachable = true;
    if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == 3 && e.ee_code != 4) unreachable = true;
  }
  if (!unreachable || m.msg_namelen == 0) return kReportQueued;
  about = v4 ? native::FromV4(to_v4) : to;
  return kUnreachable;
}

// The socket readable, or the eventfd, which Stop() and Wake() signal. A
// Wake()'s signal is taken back here, so that the next wait waits again;
// Stop()'s stays (the receive's loop sees the stop flag before any wait).
// POLLERR, with reports asked for: a report is queued.
bool UdpSocket::WaitForDatagram(Handle h, int wait_ms) {
  pollfd fds[2] = {{static_cast<int>(h), POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
  if (poll(fds, 2, wait_ms) < 0) return errno == EINTR;
  if ((fds[0].revents & POLLERR) != 0 && reports_.load(std::memory_order_relaxed)) report_pending_ = true;
  if ((fds[1].revents & POLLIN) != 0 && !stopped_.load(std::memory_order_acquire)) {
    std::uint64_t count = 0;
    ssize_t ignored = read(static_cast<int>(wake_), &count, sizeof count);
    (void)ignored;
  }
  return true;
}

bool UdpSocket::HasQueued() const {
  const Handle h = handle_.load(std::memory_order_acquire);
  if (stopped_.load(std::memory_order_acquire) || h == kNoSocket) return false;
  // For a datagram socket: the length of the first datagram waiting, or 0.
  // An empty datagram waiting is missed, which costs nothing here.
  int first = 0;
  return ioctl(static_cast<int>(h), FIONREAD, &first) == 0 && first > 0;
}

bool UdpSocket::SendQueueOverHalf() const {
  const Handle h = handle_.load(std::memory_order_acquire);
  if (stopped_.load(std::memory_order_acquire) || h == kNoSocket) return false;
  // Both in the same unit: the kernel's bytes of memory charged, not of
  // payload.
  int held = 0, room = 0;
  socklen_t length = sizeof room;
  return ioctl(static_cast<int>(h), SIOCOUTQ, &held) == 0 &&
         getsockopt(static_cast<int>(h), SOL_SOCKET, SO_SNDBUF, &room, &length) == 0 && held > room / 2;
}

int UdpSocket::SendTo(const void* data, std::size_t length, const Address6& to) {
  Handle h = handle_.load(std::memory_order_acquire);
  if (stopped_.load(std::memory_order_acquire) || h == kNoSocket) {
    errno = EBADF;
    return -1;
  }
  sockaddr_in v4{};
  const bool as_v4 = IsV4();
  if (as_v4 && !native::ToV4(to, v4)) return -1;
  ssize_t n;
  // A report queued since the last call fails this one once, whatever its
  // destination: the copy is sent again (a few times at most, for reports
  // that come in between; a send that fails for its own sake fails again).
  int resent = 0;
  do {
    n = as_v4 ? sendto(static_cast<int>(h), data, length, 0, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)
              : sendto(static_cast<int>(h), data, length, 0, AsSockaddr(to), kAddress6Length);
  } while (n < 0 && (errno == EINTR || (MayBeReport(errno) && resent++ < kReportResends)));
  return static_cast<int>(n);
}

std::size_t UdpSocket::SendToEach(const void* data, std::size_t length, const Address6* const* to, std::size_t count) {
  const Handle h = handle_.load(std::memory_order_acquire);
  if (stopped_.load(std::memory_order_acquire) || h == kNoSocket) {
    errno = EBADF;
    return 0;
  }
  // An IPv4 slot sends one copy at a time, each to its IPv4 address.
  if (IsV4()) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (SendTo(data, length, *to[i]) >= 0) ++sent;
    return sent;
  }
  // Every copy points at the same bytes; only the destination differs.
  iovec bytes{const_cast<void*>(data), length};
  mmsghdr batch[kSendBatch];
  std::size_t sent = 0;
  std::size_t next = 0;  // the first copy not yet handed to the system
  while (next < count) {
    const std::size_t n = count - next < kSendBatch ? count - next : kSendBatch;
    for (std::size_t i = 0; i < n; ++i) {
      msghdr& m = batch[i].msg_hdr;
      m = msghdr{};
      m.msg_name = const_cast<Address6*>(to[next + i]);
      m.msg_namelen = kAddress6Length;
      m.msg_iov = &bytes;
      m.msg_iovlen = 1;
    }
    // sendmmsg stops at the first copy that fails: it returns how many went
    // before it, or -1 when the first one failed. The batch goes on from
    // the failed copy; a copy that a queued report failed is sent again, as
    // SendTo does; one that fails for its own sake is skipped, as a failed
    // sendto is, and the batch goes on after it.
    std::size_t done = 0;
    int resent = 0;  // of the copy at `done`
    while (done < n) {
      const int r = sendmmsg(static_cast<int>(h), batch + done, static_cast<unsigned>(n - done), 0);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        sent += static_cast<std::size_t>(r);
        resent = 0;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && MayBeReport(errno) && resent++ < kReportResends) {
        continue;
      } else {
        ++done;
        resent = 0;
      }
    }
    next += n;
  }
  return sent;
}

void UdpSocket::Wake() {
  woken_.store(true);  // before the signal, so the woken receive sees it
  std::uint64_t one = 1;
  ssize_t ignored = write(static_cast<int>(wake_), &one, sizeof one);
  (void)ignored;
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
