// The status line's two forms, as text. Pure functions; the engine does the
// lookups and hands the result to the host.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kotu_native {

// The "Connected to: " list never reaches this size, terminator included.
inline constexpr std::size_t STATUS_TEXT_CAPACITY = 16384;

// What the listening line names when the local host name cannot be read.
inline constexpr const char* UNKNOWN_HOST_NAME = "unknown host";

// "Listening on: <name>:<port>".
std::string FormatListeningLine(const char* name, unsigned port);

// "Connected to: " and the names separated by ", ". A list that would not
// fit in STATUS_TEXT_CAPACITY bytes is cut after the last whole name that
// fits, with no separator after it.
std::string FormatConnectedLine(const std::vector<std::string>& names);

// The same line built one name at a time, so that the names after the cut
// need not be looked up at all: Add() appends a name if it still fits and
// returns false, taking no more names, from the first one that does not.
class ConnectedLine {
 public:
  bool Add(const std::string& name);
  const std::string& Text() const { return line_; }

 private:
  std::string line_ = "Connected to: ";
  bool empty_ = true;
  bool full_ = false;
};

// The name shown for an address without a reverse name: its IPv6 text, or,
// for an IPv4-mapped address, the dotted IPv4 part after "::ffff:".
std::string ShownAddressText(const std::string& ipv6_text);

}  // namespace kotu_native
