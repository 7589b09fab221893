#include "bench/testbed.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#ifndef IPV6_FREEBIND
#define IPV6_FREEBIND 78  // linux/in6.h; glibc's headers lack it
#endif

namespace kotu::bench {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void SetOption(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) Fail(what);
}

}  // namespace

sockaddr_in6 MakeAddress(const std::string& text, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) != 1) throw std::runtime_error("bad address " + text);
  return a;
}

Testbed::Testbed(int receivers) {
  sender_ = &lab_.AddHost();
  for (int i = 0; i < receivers; ++i) receivers_.push_back(&lab_.AddHost());
  // The bridge's ports are a switch's, not interfaces of the hub's machine:
  // without this each would keep a link-local address of its own, and the
  // kernel weighs every address and interface of the machine when it picks
  // the source of a datagram to a global address, so that each send would
  // cost time in proportion to the number of remotes, as on no real hub.
  // And the source of a datagram to a remote is chosen among the bridge's
  // own addresses, as on a machine with one network interface, not by
  // walking every port of the switch.
  lab_.Run(
      "for p in $(ip -o link show master br0 | cut -d: -f2 | cut -d@ -f1); do"
      " echo 1 > /proc/sys/net/ipv6/conf/$p/disable_ipv6; done"
      " && echo 1 > /proc/sys/net/ipv6/conf/br0/use_oif_addrs_only");
}

void Testbed::SpreadReceiving() {
  const unsigned cpus = std::max(1u, std::min(32u, std::thread::hardware_concurrency()));
  char mask[16];
  std::snprintf(mask, sizeof mask, "%x", static_cast<unsigned>((1ull << cpus) - 1));
  // sysfs shows the devices of the namespace it was mounted in: a mount
  // namespace of its own, private, with sysfs mounted afresh inside the
  // host's network namespace, reaches that host's eth0 and nothing else.
  std::vector<const kotu::testing::NetLab::Host*> all = {sender_};
  all.insert(all.end(), receivers_.begin(), receivers_.end());
  for (const auto* h : all)
    lab_.RunIn(*h, std::string("unshare -m --propagation private sh -c \"mount -t sysfs none /sys && echo ") + mask +
                       " > /sys/class/net/eth0/queues/rx-0/rps_cpus\"");
}

int OpenSocketIn(const kotu::testing::NetLab::Host& host, std::uint16_t port, const SocketOptions& options) {
  int fd = -1;
  std::exception_ptr error;
  // A thread of its own enters the host's namespace, so that the caller's
  // stays as it is; the socket belongs to the namespace it was made in.
  std::thread maker([&] {
    try {
      if (setns(host.netns, CLONE_NEWNET) != 0) Fail("setns");
      fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) Fail("socket");
      SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
      if (options.receive_buffer > 0)
        SetOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, options.receive_buffer, "SO_RCVBUFFORCE");
      if (options.timestamps) SetOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "SO_TIMESTAMPNS");
      if (options.free_bind) {
        SetOption(fd, IPPROTO_IPV6, IPV6_FREEBIND, 1, "IPV6_FREEBIND");
        SetOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO");
      }
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) Fail("bind port " + std::to_string(port));
    } catch (...) {
      if (fd >= 0) close(fd);
      fd = -1;
      error = std::current_exception();
    }
  });
  maker.join();
  if (error) std::rethrow_exception(error);
  return fd;
}

}  // namespace kotu::bench
