/*
 * Takes a snapshot of running kernel drop counts by summing two /proc tables and one socket option
 * per receiver; a run's losses are the difference of two snapshots.
 */
#include "bench/kernel_drops.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

#ifndef SO_MEMINFO
#define SO_MEMINFO 55  // asm-generic/socket.h
#endif

namespace kotu::bench {

KernelDrops ReadKernelDrops(const std::vector<int>& receiver_fds) {
  KernelDrops d;
  // The calling thread's namespace, not the process's first one.
  std::ifstream snmp6("/proc/thread-self/net/snmp6");
  std::string name;
  std::uint64_t value = 0;
  while (snmp6 >> name >> value) {
    if (name == "Udp6RcvbufErrors") d.relay_receive += value;
    if (name == "Udp6SndbufErrors" || name == "Ip6OutDiscards") d.relay_send += value;
  }
  // One line per CPU, in hex: processed, dropped, ...
  std::ifstream softnet("/proc/net/softnet_stat");
  std::string line;
  while (std::getline(softnet, line)) {
    std::istringstream fields(line);
    std::uint64_t processed = 0, dropped = 0;
    // std::hex stays set for both reads, so "0000001a 00000002" adds 2.
    if (fields >> std::hex >> processed >> dropped) d.backlog += dropped;
  }
  for (int fd : receiver_fds) {
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    // The kernel writes back how many bytes it filled in, so a kernel whose array ends before the
    // drop count adds nothing.
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 && length > SK_MEMINFO_DROPS * sizeof info[0])
      d.receivers += info[SK_MEMINFO_DROPS];
  }
  return d;
}

}  // namespace kotu::bench
