// Name lookups for the status line. All of them are the thread-safe resolver
// calls; none keeps state between calls, so several engines may look names
// up at once. Each may block for as long as the system's resolver takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kotu::net {

// The local host name into `buffer` of `size` bytes (at most size - 1 are
// requested; the last byte is always 0). Returns false when it can't be read.
bool LocalHostName(char* buffer, std::size_t size);

// The official (canonical) name of `host`, from a forward lookup. Returns
// false when the lookup fails or names no canonical name.
bool CanonicalName(const char* host, std::string& official);

// The name registered for the 16 address bytes, from a reverse lookup that
// requires a name. Returns false when no name is found.
bool NameOfAddress(const std::uint8_t bytes[16], std::string& name);

}  // namespace kotu::net
