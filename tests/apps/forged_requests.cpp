#include "tests/apps/forged_requests.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kotu::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Closes the descriptor.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::array<std::uint8_t, 16> ForgedBytes(int n) {
  std::array<std::uint8_t, 16> a{};
  a[0] = 0xFE;
  a[1] = 0x80;
  a[8] = 0x00;
  a[9] = 0x02;
  a[12] = static_cast<std::uint8_t>(n >> 24);
  a[13] = static_cast<std::uint8_t>(n >> 16);
  a[14] = static_cast<std::uint8_t>(n >> 8);
  a[15] = static_cast<std::uint8_t>(n);
  return a;
}

void Put16(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

// The one's complement sum of 16-bit words, folded.
std::uint32_t Sum(const std::uint8_t* data, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  return sum;
}

// One whole frame: Ethernet, IPv6 (from `source` to 2001:db8::1), UDP (to
// 1802) with its checksum, and the request.
std::vector<std::uint8_t> Frame(const std::array<std::uint8_t, 6>& to_mac, const std::array<std::uint8_t, 6>& from_mac,
                                const std::array<std::uint8_t, 16>& source, std::uint16_t source_port) {
  static const Bytes request = Control("CONNECT/KoTU");
  const std::size_t udp_length = 8 + request.size();
  std::vector<std::uint8_t> f(14 + 40 + udp_length);
  std::copy(to_mac.begin(), to_mac.end(), f.begin());
  std::copy(from_mac.begin(), from_mac.end(), f.begin() + 6);
  Put16(&f[12], ETH_P_IPV6);
  std::uint8_t* ip = &f[14];
  ip[0] = 0x60;  // version 6, no traffic class or flow label
  Put16(&ip[4], static_cast<std::uint32_t>(udp_length));
  ip[6] = IPPROTO_UDP;
  ip[7] = 64;  // hop limit
  std::copy(source.begin(), source.end(), ip + 8);
  in6_addr hub{};
  inet_pton(AF_INET6, NetLab::kHubV6, &hub);
  std::memcpy(ip + 24, hub.s6_addr, 16);
  std::uint8_t* udp = ip + 40;
  Put16(&udp[0], source_port);
  Put16(&udp[2], 1802);
  Put16(&udp[4], static_cast<std::uint32_t>(udp_length));
  std::copy(request.begin(), request.end(), udp + 8);
  // The checksum over the pseudo-header (both addresses, the length, the
  // next header) and the datagram.
  std::uint32_t sum = Sum(ip + 8, 32);
  sum += static_cast<std::uint32_t>(udp_length) + IPPROTO_UDP;
  sum = Sum(udp, udp_length, sum);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  std::uint32_t check = ~sum & 0xFFFF;
  if (check == 0) check = 0xFFFF;
  Put16(&udp[6], check);
  return f;
}

std::array<std::uint8_t, 6> MacOf(int fd, const char* interface) {
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
  if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) Fail(std::string("SIOCGIFHWADDR ") + interface);
  std::array<std::uint8_t, 6> mac{};
  std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, 6);
  return mac;
}

}  // namespace

std::string ForgedSource(int n) {
  const std::array<std::uint8_t, 16> bytes = ForgedBytes(n);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::array<std::uint8_t, 6> HubBridgeMac() {
  Fd fd{socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) Fail("socket");
  return MacOf(fd.fd, "br0");
}

std::string HostMac(const NetLab& lab, const NetLab::Host& host) {
  std::array<std::uint8_t, 6> mac{};
  lab.RunOn(host, [&] {
    Fd fd{socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) Fail("socket");
    mac = MacOf(fd.fd, "eth0");
  });
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

void SendForgedConnects(const NetLab& lab, const NetLab::Host& host, const std::array<std::uint8_t, 6>& hub_mac,
                        int count, int burst, std::chrono::microseconds pause) {
  lab.RunOn(host, [&] {
    Fd fd{socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)};  // sends only: no protocol to receive
    if (fd.fd < 0) Fail("socket(AF_PACKET)");
    const std::array<std::uint8_t, 6> own = MacOf(fd.fd, "eth0");
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IPV6);
    to.sll_ifindex = static_cast<int>(host.ifindex);
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, hub_mac.data(), 6);
    for (int n = 1; n <= count; ++n) {
      const std::vector<std::uint8_t> frame =
          Frame(hub_mac, own, ForgedBytes(n), static_cast<std::uint16_t>(20000 + n % 40000));
      // The link's queue may be full for a moment: that frame is tried again.
      for (int attempt = 0;; ++attempt) {
        if (sendto(fd.fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(frame.size()))
          break;
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) Fail("sendto(AF_PACKET)");
        if (attempt > 1000) Fail("sendto(AF_PACKET) kept failing");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (n % burst == 0) std::this_thread::sleep_for(pause);
    }
  });
}

double RelayTimes::Percentile(double p) const {
  if (ms.empty()) return std::nan("");
  // The nearest rank: the smallest value with at least p % of them at or
  // below it.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(ms.size())));
  return ms[std::min(ms.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::string RelayTimes::Text() const {
  char text[160];
  std::snprintf(text, sizeof text, "p50 %.3f ms, p99 %.3f ms, max %.3f ms, %d lost of %zu", Percentile(50),
                Percentile(99), ms.empty() ? 0.0 : ms.back(), lost, ms.size() + static_cast<std::size_t>(lost));
  return text;
}

RelayTimes TimeRelay(const Remote& from, const Remote& to, int count, std::chrono::microseconds spacing) {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(count)), arrived(static_cast<std::size_t>(count));
  std::vector<bool> got(static_cast<std::size_t>(count), false);
  std::thread receiver([&] {
    int seen = 0;
    while (seen < count) {
      const auto d = to.rx.Receive(std::chrono::seconds(5));
      if (!d) break;  // the rest are lost
      const Clock::time_point now = Clock::now();
      if (d->data.size() != 3 || d->data[0] != 0xE0) continue;
      const int seq = d->data[1] | d->data[2] << 7;
      if (seq >= count || got[static_cast<std::size_t>(seq)]) continue;
      got[static_cast<std::size_t>(seq)] = true;
      arrived[static_cast<std::size_t>(seq)] = now;
      ++seen;
    }
  });
  for (int i = 0; i < count; ++i) {
    const Bytes bend = {0xE0, static_cast<std::uint8_t>(i & 0x7F), static_cast<std::uint8_t>(i >> 7 & 0x7F)};
    sent[static_cast<std::size_t>(i)] = Clock::now();
    from.Send(bend);
    std::this_thread::sleep_for(spacing);
  }
  receiver.join();
  RelayTimes times;
  for (int i = 0; i < count; ++i) {
    if (!got[static_cast<std::size_t>(i)]) {
      ++times.lost;
      continue;
    }
    times.ms.push_back(std::chrono::duration<double, std::milli>(arrived[static_cast<std::size_t>(i)] -
                                                                 sent[static_cast<std::size_t>(i)])
                           .count());
  }
  std::sort(times.ms.begin(), times.ms.end());
  return times;
}

}  // namespace kotu::testing
