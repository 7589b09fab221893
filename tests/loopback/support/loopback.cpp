/*
 * Wraps one UDP socket per Udp object behind calls that are the same on Winsock and BSD sockets.
 * The aliases and small helpers at the top absorb the platform differences, so the methods below
 * them need no conditionals. Bound creates the socket and stores its handle, which the other
 * methods use until a move or the destructor takes it away. Addresses go through MakeAddress on
 * the way out, so IPv4 and IPv6 peers share one socket family. On Windows a SocketLibraryUser must
 * exist before the first socket is made and outlive the last.
 */
#include "tests/loopback/support/loopback.h"

// The few places where Winsock and BSD sockets differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kotu::loopback {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kNoSocket = INVALID_SOCKET;
using AddressLength = int;
std::string LastError() { return "Winsock error " + std::to_string(WSAGetLastError()); }
void CloseNative(Native s) { closesocket(s); }
#else
using Native = int;
constexpr Native kNoSocket = -1;
using AddressLength = socklen_t;
std::string LastError() { return std::strerror(errno); }
void CloseNative(Native s) { close(s); }
#endif

// The error text is read while the exception is built, before unwinding closes a socket and can
// overwrite the error code.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + " failed: " + LastError()); }

sockaddr_in6 MakeAddress(const std::string& text, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  // Colons tell IPv6 text from dotted IPv4 (wine's inet_pton takes both for IPv6).
  if (text.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) != 1) throw std::runtime_error("bad address " + text);
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) throw std::runtime_error("bad address " + text);
    a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
  }
  return a;
}

Native AsSocket(std::intptr_t h) { return static_cast<Native>(h); }

}  // namespace

#ifdef _WIN32
SocketLibraryUser::SocketLibraryUser() {
  WSADATA data;
  // WSAStartup returns its error code directly, so Fail, which asks WSAGetLastError, does not fit
  // here.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
}
SocketLibraryUser::~SocketLibraryUser() { WSACleanup(); }
#else
SocketLibraryUser::SocketLibraryUser() = default;
SocketLibraryUser::~SocketLibraryUser() = default;
#endif

Udp::Udp(Udp&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Udp& Udp::operator=(Udp&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseNative(AsSocket(handle_));
    // Leaves the source at -1, so its destructor closes nothing and the handle has one owner.
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Udp::~Udp() {
  if (handle_ != -1) CloseNative(AsSocket(handle_));
}

Udp Udp::Bound(const std::string& address, std::uint16_t port) {
  const Native s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s == kNoSocket) Fail("socket");
  Udp udp;
  // Ownership passes to udp before anything else can throw, so a failure below closes the socket.
  udp.handle_ = static_cast<std::intptr_t>(s);
  int off = 0;
  // Windows turns this option on by default; IPv4-mapped addresses work only with it off.
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) != 0)
    Fail("IPV6_V6ONLY");
  int big = 1 << 20;
  // The result is ignored because a smaller receive buffer still works.
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  sockaddr_in6 a = MakeAddress(address, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    Fail("bind [" + address + "]:" + std::to_string(port));
  return udp;
}

std::uint16_t Udp::LocalPort() const {
  sockaddr_in6 a{};
  AddressLength length = sizeof a;
  if (getsockname(AsSocket(handle_), reinterpret_cast<sockaddr*>(&a), &length) != 0) Fail("getsockname");
  return ntohs(a.sin6_port);
}

void Udp::SendTo(const std::string& address, std::uint16_t port, const Bytes& data) const {
  sockaddr_in6 a = MakeAddress(address, port);
  const auto n = sendto(AsSocket(handle_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                        reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (n < 0 || static_cast<std::size_t>(n) != data.size()) Fail("sendto [" + address + "]:" + std::to_string(port));
}

std::optional<Datagram> Udp::Receive(std::chrono::milliseconds timeout) const {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(AsSocket(handle_), &readable);
  // Splits into seconds and microseconds: 1500 ms gives 1 and 500000.
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
  // The first argument is the highest descriptor plus one; Winsock ignores it.
  const int ready = select(static_cast<int>(AsSocket(handle_)) + 1, &readable, nullptr, nullptr, &tv);
  if (ready < 0) Fail("select");
  if (ready == 0) return std::nullopt;

  Datagram d;
  // Larger than any UDP payload, so nothing is cut off. An empty datagram still yields a Datagram,
  // with empty data, unlike a timeout.
  d.data.resize(65536);
  sockaddr_in6 from{};
  AddressLength from_length = sizeof from;
  const auto n = recvfrom(AsSocket(handle_), reinterpret_cast<char*>(d.data.data()), static_cast<int>(d.data.size()), 0,
                          reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) Fail("recvfrom");
  d.data.resize(static_cast<std::size_t>(n));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
  d.from = text;
  d.port = ntohs(from.sin6_port);
  return d;
}

std::vector<Datagram> Udp::Drain(std::chrono::milliseconds quiet) const {
  // Each datagram restarts the quiet period, so steady traffic keeps this loop running.
  std::vector<Datagram> all;
  while (auto d = Receive(quiet)) all.push_back(std::move(*d));
  return all;
}

}  // namespace kotu::loopback
