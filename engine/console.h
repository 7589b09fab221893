// What the engine writes to the console. Every line is formatted whole and
// then either handed to the host's console-line sink (KoTUCLI::KoTU::
// ConsoleLineCallback), or, with no sink set, written to standard output or
// standard error exactly as printf and perror would write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kotu_native {

// What a line of standard output is about. Values as in KoTUCLI::ConsoleLineKind.
enum class LineKind : int {
  Event = 0,    // set-up, handshakes, goodbyes, unknown senders, probes, ends
  Traffic = 1,  // one per message: received sizes, decoded and outgoing messages
};

// Room for the longest line the engine prints (a control packet of 1499
// bytes, every byte escaped); a longer line is still printed whole.
inline constexpr std::size_t MAX_CONSOLE_LINE = 8192;

// Formats one line for standard output (the format includes its line end,
// if it has one) and prints it in one piece. Any thread. In the steady state
// it allocates nothing; with a sink set it makes no system call.
void PrintLine(LineKind kind, const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 2, 3)))  // MinGW's C99 printf, which knows %hhu
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Prints `text` as the C library's error printer does (standard error, ": "
// and the text of `error` appended, a line end). `error` is the C error code
// captured right after the failing call, so that output in between cannot
// change it. Any thread.
void PrintErrorLine(const char* text, int error);

// Text that came from the network, made safe for a terminal: printable ASCII
// (0x20 to 0x7E) as it is, every other byte as \xHH. Writes at most
// `capacity` - 1 characters and a terminator into `out`; returns the length.
// A capacity of 4 * n + 1 always holds the whole text.
std::size_t EscapeBytes(const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity);

// The same, for a string.
std::string EscapeText(const std::string& text);

}  // namespace kotu_native
