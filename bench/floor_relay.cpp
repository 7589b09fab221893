#include "bench/floor_relay.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/cpu_pins.h"
#include "engine/wire.h"

namespace kotu::bench {

FloorRelay::FloorRelay(std::uint16_t port, std::vector<sockaddr_in6> remotes, Sends sends)
    : remotes_(std::move(remotes)), sends_(sends), host_msgs_(remotes_.size()) {
  fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("floor socket");
  int off = 0;
  setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // dual-stack, as the hub's
  // The receive buffer the hub's server socket asks for, so that both meet
  // a burst with the same room.
  const int room = kotu_native::SERVER_RECEIVE_BUFFER;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(fd_);
    throw std::runtime_error("floor bind port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  thread_ = std::thread([this] { Run(); });
}

FloorRelay::~FloorRelay() {
  // shutdown() on an unconnected UDP socket fails with ENOTCONN on Linux, yet
  // wakes a recvfrom blocked in another thread, which then returns 0: the
  // least machinery for a relay that exists only to be measured.
  stopping_.store(true);
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

void FloorRelay::SendToAll(const std::uint8_t* data, std::size_t n) {
  if (sends_ == Sends::kBatched) return SendBatched(data, n, nullptr, host_msgs_);
  for (const auto& r : remotes_) sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&r), sizeof r);
}

void FloorRelay::SendBatched(const std::uint8_t* data, std::size_t n, const in6_addr* skip,
                             std::vector<mmsghdr>& msgs) {
  iovec bytes{const_cast<std::uint8_t*>(data), n};
  unsigned count = 0;
  for (auto& r : remotes_) {
    if (skip != nullptr && std::memcmp(&r.sin6_addr, skip, 16) == 0) continue;
    msghdr& m = msgs[count++].msg_hdr;
    m = msghdr{};
    m.msg_name = &r;
    m.msg_namelen = sizeof r;
    m.msg_iov = &bytes;
    m.msg_iovlen = 1;
  }
  // The kernel takes up to UIO_MAXIOV (1024) messages a call; a copy that
  // fails is skipped.
  unsigned done = 0;
  while (done < count) {
    const unsigned chunk = count - done < 1024 ? count - done : 1024;
    const int r = sendmmsg(fd_, msgs.data() + done, chunk, 0);
    if (r > 0)
      done += static_cast<unsigned>(r);
    else if (!(r < 0 && errno == EINTR))
      ++done;
  }
}

void FloorRelay::Run() {
  pthread_setname_np(pthread_self(), sends_ == Sends::kBatched ? "bench-floor-mm" : "bench-floor");
  PinToRelayOnce();
  std::uint8_t buffer[1500];
  sockaddr_in6 from{};
  std::vector<mmsghdr> msgs(remotes_.size());
  for (;;) {
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (stopping_.load()) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (sends_ == Sends::kBatched) {
      SendBatched(buffer, static_cast<std::size_t>(n), &from.sin6_addr, msgs);
      continue;
    }
    for (const auto& r : remotes_) {
      if (std::memcmp(&r.sin6_addr, &from.sin6_addr, 16) == 0) continue;
      sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&r), sizeof r);
    }
  }
}

}  // namespace kotu::bench
