/*
 * Measures a hub that runs inside this process: per-thread accounting in /proc gives its idle
 * cost, a clock around the shutdown gives the dispose time, and allocator and page counts give its
 * memory. MeasureIdle only samples, so what it measures has to be running already, while
 * MeasureDispose and MeasureMemory start hubs of their own. For memory a single socket plays all
 * the remotes: remote i sends from an address that ends in i, and the address its acceptance
 * arrives at gives i back.
 */
#include "bench/hub_probes.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "bench/hub_under_test.h"
#include "bench/probe.h"
#include "engine/wire.h"

namespace kotu::bench {

namespace {

const sockaddr_in6 kHub = MakeAddress("2001:db8::1", 1802);

// CPU time (ns, from schedstat) and context switches of every thread of the
// process but `skip`, the measuring thread itself.
struct ThreadCosts {
  double cpu_ns = 0;
  unsigned long switches = 0;
};
// Sums over the threads alive at this moment, so the difference of two calls holds only while the
// set of threads stays the same. A thread that ends during the scan has no files left to open and
// adds nothing.
ThreadCosts OtherThreads(long skip) {
  ThreadCosts total;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return total;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atol(e->d_name) == skip) continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream schedstat(dir + "/schedstat");
    double on_cpu = 0;
    if (schedstat >> on_cpu) total.cpu_ns += on_cpu;
    std::ifstream status(dir + "/status");
    std::string key;
    unsigned long value;
    while (status >> key) {
      // Both kinds count: a thread that blocked 40 times and was preempted twice adds 42.
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total.switches += value;
      }
    }
  }
  closedir(d);
  return total;
}

double HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  // Blocks that malloc maps on their own are not part of uordblks, so large buffers show only
  // through hblkhd.
  return static_cast<double>(m.uordblks + m.hblkhd);
}

double RssBytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages: 1000 resident pages of 4096 bytes are 4,096,000 bytes.
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Address i (from 1) of 2001:db8:100::/64, the memory probe's remotes.
in6_addr ManyAddress(std::uint32_t i) {
  in6_addr a{};
  const std::uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8, 0x01, 0x00};
  std::memcpy(a.s6_addr, prefix, sizeof prefix);
  // The index goes in big-endian, as ReceiveAcceptance reads it: 258 gives the bytes 0, 0, 1, 2,
  // hence 2001:db8:100::102.
  a.s6_addr[12] = static_cast<std::uint8_t>(i >> 24);
  a.s6_addr[13] = static_cast<std::uint8_t>(i >> 16);
  a.s6_addr[14] = static_cast<std::uint8_t>(i >> 8);
  a.s6_addr[15] = static_cast<std::uint8_t>(i);
  return a;
}

void SendConnectFrom(int fd, const in6_addr& source) {
  std::uint8_t connect[1 + kotu_native::CONNECT_TEXT.size()] = {0};
  std::memcpy(connect + 1, kotu_native::CONNECT_TEXT.data(), kotu_native::CONNECT_TEXT.size());
  iovec iov{connect, sizeof connect};
  // The cmsghdr is written in place, so the bytes need its alignment.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  sockaddr_in6 to = kHub;
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  in6_pktinfo info{};
  // Sets the source address for this datagram alone, which spares a socket per remote. The
  // interface index stays 0 and leaves the choice of interface to routing.
  info.ipi6_addr = source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  sendmsg(fd, &msg, 0);
}

// The index of the address an acceptance was sent to, or 0.
std::uint32_t ReceiveAcceptance(int fd) {
  std::uint8_t buffer[64];
  iovec iov{buffer, sizeof buffer};
  alignas(cmsghdr) std::uint8_t control[256];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(kotu_native::CONNECTED_PACKET.size())) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      const std::uint8_t* b = info.ipi6_addr.s6_addr;
      return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    }
  }
  return 0;
}

// Joins remotes first..last (inclusive) of 2001:db8:100::/64, a window at a time.
void JoinMany(int fd, std::uint32_t first, std::uint32_t last) {
  constexpr std::uint32_t kWindow = 32;
  // Remotes 1 to 100 go in windows of 1-32, 33-64, 65-96 and 97-100, so at most 32 requests are
  // sent in one burst.
  for (std::uint32_t base = first; base <= last; base += kWindow) {
    std::set<std::uint32_t> pending;
    for (std::uint32_t i = base; i <= last && i < base + kWindow; ++i) pending.insert(i);
    for (int attempt = 0; !pending.empty(); ++attempt) {
      if (attempt == 50) throw std::runtime_error("remotes were not accepted by the hub");
      // Only remotes still unanswered are asked again, each round waiting up to 2 s; after 50
      // rounds the window gives up.
      for (std::uint32_t i : pending) SendConnectFrom(fd, ManyAddress(i));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!pending.empty() && std::chrono::steady_clock::now() < end) {
        const std::uint32_t got = ReceiveAcceptance(fd);
        if (got == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        // A repeated or late acceptance names an index no longer pending, and erasing it changes
        // nothing.
        pending.erase(got);
      }
    }
  }
}

}  // namespace

void JoinAll(const JoinSet& remotes, std::size_t receivers) {
  JoinRemote(remotes.sender_fd, kHub, [fd = remotes.sender_fd] { return ReadAcceptance(fd, 5); });
  for (std::size_t i = 0; i < receivers; ++i) {
    // Taken before the request goes out, so that an acceptance from an earlier hub does not count
    // for this one. The receivers' readers take these packets off the sockets, hence a counter
    // here and a direct read for the sender.
    const std::uint64_t before = remotes.control_packets(i);
    JoinRemote(remotes.receiver_fds[i], kHub, [&] { return remotes.control_packets(i) > before; });
  }
}

void MeasureIdle(double seconds, ProbeResults& out) {
  // The measuring thread is left out by its kernel thread id, the name its directory has under
  // /proc/self/task.
  const long self = static_cast<long>(syscall(SYS_gettid));
  const ThreadCosts before = OtherThreads(self);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ThreadCosts after = OtherThreads(self);
  out.idle_cpu_ms = (after.cpu_ns - before.cpu_ns) / 1e6;
  out.idle_wakeups = after.switches - before.switches;
  out.idle_seconds = seconds;
  out.idle_measured = true;
}

void MeasureDispose(const JoinSet& remotes, int plain, int decaying, ProbeResults& out) {
  // Every datagram starts an activity decay that lasts 1.3 s; wait it out.
  const auto settle = std::chrono::milliseconds(1600);
  for (int i = 0; i < plain + decaying; ++i) {
    // Each round needs a fresh hub, as Dispose ends it. With plain 3 and decaying 2, rounds 0 to 2
    // are plain, 3 and 4 decaying.
    HubUnderTest hub;
    JoinAll(remotes, remotes.receiver_fds.size());
    std::this_thread::sleep_for(settle);
    if (i < plain) {
      out.dispose_plain.push_back(hub.Dispose());
      continue;
    }
    std::uint8_t probe[kProbeSize];
    EncodeProbe(probe, 0, 0, NowNs());
    sendto(remotes.sender_fd, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&kHub), sizeof kHub);
    // Gives the datagram time to reach the hub, yet stays far inside the 1.3 s its decay lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.dispose_decaying.push_back(hub.Dispose());
  }
}

void MeasureMemory(Testbed& bed, const std::vector<int>& counts, ProbeResults& out) {
  const auto& host = bed.AddHost();
  // The local route makes the host accept the whole /64 as its own addresses; the route after it
  // sends the hub's answers there.
  bed.lab().RunIn(host, "ip -6 route add local 2001:db8:100::/64 dev lo");
  bed.lab().Run("ip -6 route add 2001:db8:100::/64 via " + host.v6 + " dev br0");
  SocketOptions options;
  options.receive_buffer = 4 << 20;
  options.free_bind = true;
  const int fd = OpenSocketIn(host, 1802, options);

  HubUnderTest hub;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Hands free heap pages back to the kernel, so that leftovers of earlier runs do not raise the
  // resident baseline and hide growth.
  malloc_trim(0);
  const double heap0 = HeapBytes(), rss0 = RssBytes();
  std::uint32_t joined = 0;
  for (int count : counts) {
    const auto start = std::chrono::steady_clock::now();
    // Counts add up: 100 then 1000 joins 1-100, then 101-1000. The join time covers just the new
    // remotes, the memory figures all since the baseline.
    if (static_cast<std::uint32_t>(count) > joined) JoinMany(fd, joined + 1, static_cast<std::uint32_t>(count));
    joined = static_cast<std::uint32_t>(count);
    ProbeResults::Memory m;
    m.remotes = count;
    m.join_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.heap_bytes = HeapBytes() - heap0;
    m.rss_bytes = RssBytes() - rss0;
    out.memory.push_back(m);
  }
  hub.Dispose();
  close(fd);
}

}  // namespace kotu::bench
