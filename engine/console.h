// What the engine writes to the console. Every line is formatted whole and
// then either handed to the host's console-line sink (KoTUCLI::KoTU::
// ConsoleLineCallback), or, with no sink set, written to standard output or
// standard error exactly as printf and perror would write it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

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

// The format of a line printed per message, checked when it is compiled
// against the arguments it is given: text with %i (or %d) for an int, %u for
// an unsigned and %% for a percent sign, nothing else, short enough that the
// line always fits MAX_TRAFFIC_LINE.
inline constexpr std::size_t MAX_TRAFFIC_LINE = 256;
template <class... Args>
class TrafficFormat {
 public:
  template <std::size_t N>
  consteval TrafficFormat(const char (&text)[N]) : text_(text) {  // NOLINT: implicit, as a format string is
    constexpr char wanted[] = {Conversion<Args>()..., '\0'};
    std::size_t given = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (text[i] == '\0') NotATrafficFormat("a zero byte inside the format");
      if (text[i] != '%') continue;
      const char c = text[++i];
      if (c == '%') continue;
      if (c != 'i' && c != 'd' && c != 'u') NotATrafficFormat("a conversion other than %i, %d, %u or %%");
      if (given >= sizeof...(Args)) NotATrafficFormat("more conversions than arguments");
      if ((c == 'u') != (wanted[given] == 'u')) NotATrafficFormat("%u takes an unsigned, %i and %d an int");
      ++given;
    }
    if (given != sizeof...(Args)) NotATrafficFormat("more arguments than conversions");
    if (N + 11 * sizeof...(Args) > MAX_TRAFFIC_LINE) NotATrafficFormat("a line that may not fit");
  }
  const char* Text() const { return text_; }

 private:
  template <class Arg>
  static consteval char Conversion() {
    static_assert(std::is_same_v<Arg, int> || std::is_same_v<Arg, unsigned>, "an argument must be int or unsigned");
    return std::is_same_v<Arg, unsigned> ? 'u' : 'i';
  }
  // Not constexpr: reaching it stops the compilation, with the reason.
  static void NotATrafficFormat(const char*) {}
  const char* text_;
};

// Formats `format` (a TrafficFormat's text) as printf formats it with the
// values in `values`, one per conversion, in order (each an int's or an
// unsigned's value), into `out`, which has MAX_TRAFFIC_LINE bytes; returns
// the line's length. No terminator is written.
std::size_t FormatTraffic(const char* format, const std::int64_t* values, char* out);

// Prints one line of kind Traffic as PrintLine would, without the C
// library's formatting: formatted only when it is printed or a sink wants
// it. Any thread. Allocates nothing.
void PrintTrafficLine(const char* format, const std::int64_t* values);
template <class... Args>
void PrintTraffic(std::type_identity_t<TrafficFormat<Args...>> format, Args... args) {
  const std::int64_t values[] = {static_cast<std::int64_t>(args)..., 0};
  PrintTrafficLine(format.Text(), values);
}

// Prints `text` as the C library's error printer does (standard error, ": "
// and the text of `error` appended, a line end). `error` is the C error code
// captured right after the failing call, so that output in between cannot
// change it. Any thread.
void PrintErrorLine(const char* text, int error);

class LineQueue;

// How long an engine's shutdown waits for its console: an output stalled
// for longer gets the rest of the lines counted as dropped.
inline constexpr std::chrono::milliseconds CONSOLE_FLUSH_LIMIT{1000};

// An engine's own console: the lines no sink takes, to standard output and
// standard error, through a bounded queue and a writer thread of its own
// (started by the first line), so that no engine thread waits for the
// output. Dropped lines are counted in a line of the library's own
// ("KoTU: 12 lines of commentary dropped: the output could not keep up").
std::unique_ptr<LineQueue> MakeEngineConsole();

// For its lifetime, the lines the calling thread prints and no sink takes go
// to `queue` (null: printed directly, as by the C library). Lines wait for
// room in the queue until `wait_until` at most; by default they never wait
// (with the queue full they are dropped and counted). Nests.
class ConsoleScope {
 public:
  explicit ConsoleScope(LineQueue* queue, std::chrono::steady_clock::time_point wait_until =
                                              std::chrono::steady_clock::time_point::min());
  ~ConsoleScope();
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

 private:
  LineQueue* previous_queue_;
  std::chrono::steady_clock::time_point previous_wait_;
};

// Queues a whole line (`stream` 1 for standard output, 2 for standard
// error) in the calling thread's console (ConsoleScope). False when the
// thread has none: the caller then prints it itself.
bool QueueConsoleText(int stream, const char* text, std::size_t length);

// Text that came from the network, made safe for a terminal: printable ASCII
// (0x20 to 0x7E) as it is, every other byte as \xHH. Writes at most
// `capacity` - 1 characters and a terminator into `out`; returns the length.
// A capacity of 4 * n + 1 always holds the whole text.
std::size_t EscapeBytes(const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity);

// The same, for a string.
std::string EscapeText(const std::string& text);

}  // namespace kotu_native
