// What the engine writes to the console, beyond plain printf lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kotu_native {

// Prints `text` through the C library's error printer (standard error, ": "
// and the text of `error` appended). `error` is the C error code captured
// right after the failing call, so that output in between cannot change it.
void PrintErrorLine(const char* text, int error);

// Text that came from the network, made safe for a terminal: printable ASCII
// (0x20 to 0x7E) as it is, every other byte as \xHH. Writes at most
// `capacity` - 1 characters and a terminator into `out`; returns the length.
// A capacity of 4 * n + 1 always holds the whole text.
std::size_t EscapeBytes(const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity);

// The same, for a string.
std::string EscapeText(const std::string& text);

}  // namespace kotu_native
