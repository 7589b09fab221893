// The UDP socket slot on POSIX (what is the same on every platform is in
// ../socket.cpp). close() does not end a recvfrom blocked in another thread
// here, so every slot has an eventfd that Stop() signals and that each
// receive polls beside the socket.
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
  return -1;
}

// The socket readable, or the eventfd, which Stop() and Wake() signal. A
// Wake()'s signal is taken back here, so that the next wait waits again;
// Stop()'s stays (the receive's loop sees the stop flag before any wait).
bool UdpSocket::WaitForDatagram(Handle h, int wait_ms) {
  pollfd fds[2] = {{static_cast<int>(h), POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
  if (poll(fds, 2, wait_ms) < 0) return errno == EINTR;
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
  do {
    n = as_v4 ? sendto(static_cast<int>(h), data, length, 0, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)
              : sendto(static_cast<int>(h), data, length, 0, AsSockaddr(to), kAddress6Length);
  } while (n < 0 && errno == EINTR);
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
    // before it, or -1 when the first one failed. That copy is skipped, as a
    // failed sendto is, and the batch goes on after it.
    std::size_t done = 0;
    while (done < n) {
      const int r = sendmmsg(static_cast<int>(h), batch + done, static_cast<unsigned>(n - done), 0);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        sent += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        ++done;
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
