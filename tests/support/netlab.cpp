/*
 * Builds the hub and its hosts from network namespaces, configured with shell commands run through
 * nsenter, and opens UDP sockets inside them. An open descriptor stands for each namespace: it
 * keeps the namespace alive, gives the commands a path to it, and lets a short-lived thread enter
 * it. The constructor must have made the hub's bridge before a host can be linked to it. Failures
 * travel as exceptions, also out of those threads.
 */
#include "tests/support/netlab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kotu::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

sockaddr_in6 MakeAddress(const std::string& text, std::uint16_t port, unsigned scope) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  if (inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) != 1) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) throw std::runtime_error("bad address " + text);
    a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
  }
  return a;
}

int OpenBoundSocket(std::uint16_t port, const std::string& address = "::") {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  // With V6ONLY off the one socket carries IPv4 as well. The two packet-info options make the
  // kernel report each datagram's destination, which Receive turns into `to`.
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in6 a = MakeAddress(address, port, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may change errno, and Fail reads it for the message.
    int e = errno;
    close(fd);
    errno = e;
    Fail("bind [" + address + "]:" + std::to_string(port));
  }
  return fd;
}

// Runs `work` on a thread that has entered the namespace `netns`.
template <class Work>
auto InNamespace(int netns, Work work) {
  // setns moves only the thread that calls it, so the caller stays in its own namespace. An
  // exception leaving the thread's function would end the process; it is kept and rethrown after
  // the join instead. The result type must be default-constructible.
  decltype(work()) result{};
  std::exception_ptr error;
  std::thread t([&] {
    try {
      if (setns(netns, CLONE_NEWNET) != 0) Fail("setns");
      result = work();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
  return result;
}

// Uses the process id because other processes (nsenter, ip) open this path, and /proc/self would
// mean themselves there.
std::string NsPath(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace

Udp& Udp::operator=(Udp&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed first; -1 then marks the source as empty, so that one
    // destructor alone closes the descriptor.
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Udp::~Udp() {
  if (fd_ >= 0) close(fd_);
}

std::uint16_t Udp::LocalPort() const {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

void Udp::SendTo(const std::string& address, std::uint16_t port, const Bytes& data, unsigned scope) const {
  sockaddr_in6 a = MakeAddress(address, port, scope);
  if (sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) !=
      static_cast<ssize_t>(data.size()))
    Fail("sendto " + address + " port " + std::to_string(port));
}

std::optional<Datagram> Udp::Receive(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out again on each pass, so that interrupting signals do not lengthen the wait. The
    // cast drops fractions: a timeout of 0 gives 0 here, not a negative count, and still polls
    // once for a datagram already queued.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    break;
  }
  Datagram d;
  // More than UDP's 16-bit length field can express (65535), so no datagram is cut short.
  d.data.resize(70000);
  sockaddr_in6 from{};
  iovec iov{d.data.data(), d.data.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd_, &msg, 0);
  if (n < 0) Fail("recvmsg");
  d.data.resize(static_cast<std::size_t>(n));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
  d.from = text;
  d.port = ntohs(from.sin6_port);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof text);
      d.to = text;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      // IPv4 destinations get the mapped prefix, so that `to` has the same form as `from`.
      d.to = std::string("::ffff:") + text;
    }
  }
  return d;
}

// Each datagram starts the quiet period afresh, so a steady sender keeps this going for as long as
// it sends.
std::vector<Datagram> Udp::Drain(std::chrono::milliseconds quiet) const {
  std::vector<Datagram> all;
  while (auto d = Receive(quiet)) all.push_back(std::move(*d));
  return all;
}

std::string NetLab::Unavailable() {
  if (geteuid() != 0) return "network namespaces need root (run the suite as root, as CI does)";
  if (system("command -v ip >/dev/null 2>&1 && command -v nsenter >/dev/null 2>&1") != 0)
    return "iproute2 (ip) and util-linux (nsenter) are needed";
  return {};
}

NetLab::NetLab() {
  if (unshare(CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWNET)");
  // Through thread-self, since /proc/self shows the main thread's namespace, which is another one
  // when the lab is made on a different thread.
  hub_netns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (hub_netns_ < 0) Fail("open netns");
  // Addresses are usable at once: no duplicate address detection here.
  WriteFile("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
  // `default` is what interfaces created later start with, br0 among them.
  WriteFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  Run("ip link set lo up"
      " && ip link add br0 type bridge mcast_snooping 0"
      " && ip link set br0 addrgenmode none"
      " && ip addr add fe80::1/64 dev br0 nodad"
      " && ip addr add 2001:db8::1/64 dev br0 nodad"
      " && ip addr add 169.254.0.1/16 brd + dev br0"
      " && ip link set br0 up");
}

NetLab::~NetLab() {
  for (auto& h : hosts_) close(h->netns);
  close(hub_netns_);
  // The namespaces and their links go with their last reference.
}

void NetLab::Run(const std::string& command) const {
  // The single quotes leave expansions such as AddHost's $(seq 400) to the inner shell; `command`
  // itself must therefore contain no single quote.
  std::string full = "nsenter --net=" + NsPath(hub_netns_) + " sh -c '" + command + "'";
  if (system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

void NetLab::RunIn(const Host& host, const std::string& command) const {
  std::string full = "nsenter --net=" + NsPath(host.netns) + " sh -c '" + command + "'";
  if (system(full.c_str()) != 0) throw std::runtime_error("command failed in host: " + command);
}

const NetLab::Host& NetLab::AddHost() {
  auto host = std::make_unique<Host>();
  host->number = 16 + static_cast<int>(hosts_.size());
  const std::string n = std::to_string(host->number);
  host->v6 = "2001:db8::" + n;
  host->v4 = "169.254.0." + n;
  host->link_local = "fe80::" + n;

  int fd = -1;
  std::exception_ptr error;
  // A thread of its own, so that the caller stays in the hub's namespace. The new namespace
  // outlives the thread through the descriptor opened here.
  std::thread t([&] {
    try {
      if (unshare(CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWNET)");
      WriteFile("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
      WriteFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
      fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd < 0) Fail("open netns");
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
  host->netns = fd;

  const std::string hub_end = "kh" + n, host_end = "kr" + n;
  // The bridge takes the lowest link-layer address of its ports as its own.
  // The bridge's ends of the links get rising ones, so that the first
  // host's stays the lowest: were the bridge's address to change when a
  // host is added, the hosts that have the old one cached would send their
  // frames to another port's address, and IPv6 would drop them until their
  // caches time out.
  char port_address[18];
  // Host 16 gives 02:00:00:00:00:10 and host 17 gives 02:00:00:00:00:11; the leading 02 marks a
  // locally administered address.
  std::snprintf(port_address, sizeof port_address, "02:00:00:00:%02x:%02x", (host->number >> 8) & 0xff,
                host->number & 0xff);
  // Both ends start out in the hub's namespace and need names unique there, such as kh16 and kr16.
  // Only inside the host is the far end renamed to eth0.
  Run("ip link add " + hub_end + " address " + port_address + " type veth peer name " + host_end + " && ip link set " +
      host_end + " netns " + NsPath(fd) + " && ip link set " + hub_end + " master br0 up");
  RunIn(*host, "ip link set lo up && ip link set " + host_end + " name eth0 && ip link set eth0 addrgenmode none" +
                   " && ip addr add " + host->link_local + "/64 dev eth0 nodad && ip addr add " + host->v6 +
                   "/64 dev eth0 nodad && ip addr add " + host->v4 + "/16 brd + dev eth0 && ip link set eth0 up");
  // A link is usable only once its carrier is on: until then IPv6 holds back
  // the link's multicast route (a probe to ff02::1 fails with ENETUNREACH).
  // The carrier comes from a deferred kernel task, late on a busy machine.
  const std::string await_multicast_route =
      "for i in $(seq 400); do ip -6 route show table local dev DEV | grep -q ^multicast && exit 0;"
      " sleep 0.05; done; echo DEV has no multicast route >&2; exit 1";
  // Puts the device's name in place of each DEV. The loop looks up to 400 times, 0.05 s apart, so
  // it gives up after some 20 s and the failed command throws.
  auto on = [&](const std::string& dev) {
    std::string command = await_multicast_route;
    for (std::size_t at; (at = command.find("DEV")) != std::string::npos;) command.replace(at, 3, dev);
    return command;
  };
  RunIn(*host, on("eth0"));
  // A bridge has no carrier until one of its ports has, so br0 can be checked only after a host is
  // linked.
  Run(on("br0"));
  // Interface indexes belong to a namespace, so the lookup has to run inside the host's.
  host->ifindex = InNamespace(fd, [] { return if_nametoindex("eth0"); });
  // Hosts are held by pointer, so references returned earlier stay valid when the vector grows.
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

Udp NetLab::Socket(const Host& host, std::uint16_t port, const std::string& address) const {
  // A socket stays in the namespace it was created in, so the test's thread can use it from the
  // hub's side.
  return Udp(InNamespace(host.netns, [port, &address] { return OpenBoundSocket(port, address); }));
}

void NetLab::AddAddress(const Host& host, const std::string& address_with_prefix) const {
  const bool v6 = address_with_prefix.find(':') != std::string::npos;
  RunIn(host, "ip addr add " + address_with_prefix + " dev eth0" + (v6 ? " nodad" : ""));
}

void NetLab::RunOn(const Host& host, const std::function<void()>& work) const {
  // InNamespace stores a result, which cannot be void, hence the 0.
  InNamespace(host.netns, [&work] {
    work();
    return 0;
  });
}

Udp NetLab::HubSocket(std::uint16_t port) const {
  return Udp(InNamespace(hub_netns_, [port] { return OpenBoundSocket(port); }));
}

}  // namespace kotu::testing
