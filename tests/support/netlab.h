// Test hosts on one machine: network namespaces joined by a bridge, with UDP
// sockets inside them. Nothing here reaches any network but the ones it makes.
//
// The hub side is the test's own thread: NetLab moves it into a fresh
// namespace, so an engine started afterwards binds its fixed ports there, and
// puts a bridge in it. Each Host is a namespace of its own with one link to
// that bridge and fixed addresses:
//
//   hub   br0   fe80::1  2001:db8::1   169.254.0.1
//   host  eth0  fe80::N  2001:db8::N   169.254.0.N    (N = 16, 17, ...)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace kotu::testing {

// A UDP socket (IPv6, dual-stack). Owns the descriptor; movable.
class Udp {
 public:
  Udp() = default;
  explicit Udp(int fd) : fd_(fd) {}
  Udp(Udp&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Udp& operator=(Udp&& other) noexcept;
  ~Udp();

  int fd() const { return fd_; }
  std::uint16_t LocalPort() const;
  // Sends to `address` (IPv6 text, or dotted IPv4 sent as IPv4-mapped) at
  // `port`; `scope` is the interface index for link-local destinations.
  void SendTo(const std::string& address, std::uint16_t port, const Bytes& data, unsigned scope = 0) const;
  // The next datagram, or nothing within `timeout`.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Every datagram arriving until `quiet` passes without one.
  std::vector<Datagram> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) const;

 private:
  int fd_ = -1;
};

class NetLab {
 public:
  struct Host {
    int netns = -1;  // owned by the NetLab
    int number = 0;  // N in the addresses above
    std::string v6, v4, link_local;
    unsigned ifindex = 0;  // of eth0 inside the host
  };

  // Why namespaces can't be had here, or empty when they can.
  static std::string Unavailable();

  // Moves the calling thread into a fresh namespace with lo and br0 up.
  // Throws std::runtime_error on failure.
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A new host on the bridge, addresses ready for use.
  const Host& AddHost();

  // A socket inside `host`, bound to `address` (default [::]) and port (0:
  // any port).
  Udp Socket(const Host& host, std::uint16_t port = 0, const std::string& address = "::") const;
  // Gives `host` one more address ("169.254.2.1/16", "2001:db8::99/64").
  void AddAddress(const Host& host, const std::string& address_with_prefix) const;
  // A socket in the hub's namespace, bound to [::]:port.
  Udp HubSocket(std::uint16_t port = 0) const;

  static constexpr const char* kHubV6 = "2001:db8::1";
  static constexpr const char* kHubV4 = "169.254.0.1";
  static constexpr const char* kHubLinkLocal = "fe80::1";

  // Runs `work` on a thread inside `host`'s namespace and waits for it;
  // sockets and threads it creates belong to that host. Rethrows what
  // `work` throws.
  void RunOn(const Host& host, const std::function<void()>& work) const;

  // Runs a shell command in the hub's namespace, or in `host`'s; throws with
  // its text when it fails.
  void Run(const std::string& command) const;
  void RunIn(const Host& host, const std::string& command) const;

 private:
  int hub_netns_ = -1;
  std::vector<std::unique_ptr<Host>> hosts_;
};

}  // namespace kotu::testing
