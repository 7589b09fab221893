// What the two fuzz targets share: the engine they drive (started once, over
// the recording stand-in for the socket layer), the console they read back,
// the way an input names the source of each datagram, and the check that
// ends the run with a description of what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kotu_native.h"
#include "fuzz/stand_in_net.h"
#include "net/address.h"

namespace kotu::fuzz {

// The engine, its worker threads waiting in their receives, with a host
// component whose MIDI and status callbacks record events. Standard output
// goes to a memory file from here on, read back by TakeConsole(). Stopped
// and destroyed at exit.
kotu_native::KoTU& Engine();

// What the engine printed since the last call.
std::string TakeConsole();

// Ends the process with `what` on standard error when `ok` is false.
void Check(bool ok, const std::string& what);
// The same, comparing what the engine did with what it had to do.
void CheckEvents(const std::vector<Event>& got, const std::vector<Event>& expected, const std::string& context);
void CheckText(const std::string& got, const std::string& expected, const std::string& context);

// Reads an input front to back; every read past its end yields zero bytes.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Uint16() { return static_cast<std::uint16_t>((Byte() << 8) | Byte()); }
  std::uint32_t Uint32() { return (std::uint32_t{Uint16()} << 16) | Uint16(); }
  // Up to n bytes, fewer if the input ends first.
  std::vector<std::uint8_t> Bytes(std::size_t n);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The sources an input picks from by number: IPv4-mapped, global and
// link-local IPv6 remotes, one link-local remote seen through a second
// interface, and addresses no real remote has (unspecified, loopback,
// broadcast, and this machine's own, see stand_in_net.h).
inline constexpr int SOURCE_TABLE_SIZE = 16;
net::Address6 TableSource(int index);

// One datagram of an input: a selector byte, then either the source's raw
// record (selector bit 7: 16 address bytes, port, scope id, flow
// information) or nothing (bits 0-3 pick a table source, bits 4-6 its port),
// then a 2-byte length taken modulo 1501, then that many payload bytes.
struct Datagram {
  net::Address6 source;
  std::vector<std::uint8_t> payload;
};
Datagram ReadDatagram(InputReader& in);

// The server loop's receive buffer for an n-byte datagram: exactly n bytes
// and the one for the terminator, so that the sanitizers see any access
// beyond what arrived.
std::vector<std::uint8_t> ReceiveBuffer(const std::vector<std::uint8_t>& payload);

// Network text as the console must show it, written independently of the
// engine's own escaping: printable ASCII as it is, every other byte \xHH.
std::string Escaped(const std::uint8_t* data, std::size_t n);
// The standard IPv6 text of the address bytes.
std::string AddressText(const net::Address6& a);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kotu::fuzz
