#include "engine/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "engine/line_queue.h"
#include "host/bridge.h"

namespace kotu_native {

namespace {

constexpr int STDOUT_STREAM = 1;
constexpr int STDERR_STREAM = 2;

// The text of C error code `error`, thread-safe; `room` is used if needed.
const char* ErrorText(int error, char* room, std::size_t size) {
#if defined(_WIN32)
  if (strerror_s(room, size, error) != 0) std::snprintf(room, size, "Unknown error %d", error);
  return room;
#else
  // glibc's strerror_r returns the text (GNU), others fill `room` (XSI).
  auto result = strerror_r(error, room, size);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return result;
  } else {
    if (result != 0) std::snprintf(room, size, "Unknown error %d", error);
    return room;
  }
#endif
}

// The calling thread's console (ConsoleScope).
thread_local LineQueue* tls_console = nullptr;
thread_local std::chrono::steady_clock::time_point tls_console_wait = std::chrono::steady_clock::time_point::min();

// A formatted line, to the sink found before it was formatted or, without
// one (or when it threw), to the console.
void Emit(const KoTUCLI::ConsoleSink& sink, int stream, LineKind kind, const char* text, std::size_t length) {
  if (sink.callback && KoTUCLI::hand_to_console_sink(sink, stream, static_cast<int>(kind), text, length)) return;
  if (QueueConsoleText(stream, text, length)) return;
  std::fwrite(text, 1, length, stream == STDERR_STREAM ? stderr : stdout);
}

}  // namespace

std::unique_ptr<LineQueue> MakeEngineConsole() {
  constexpr std::size_t kCapacity = 4 * 1024 * 1024;  // a second or more of a flood of lines
  // Through the C library, as the lines were printed without a queue (on
  // Windows its text mode writes each "\n" as "\r\n"), flushed after every
  // batch.
  auto output = [](OutputStream stream, std::string_view text) {
    std::FILE* file = stream == OutputStream::kErr ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
  };
  return std::make_unique<LineQueue>(output, kCapacity, OutputStream::kOut, "KoTU");
}

ConsoleScope::ConsoleScope(LineQueue* queue, std::chrono::steady_clock::time_point wait_until)
    : previous_queue_(tls_console), previous_wait_(tls_console_wait) {
  tls_console = queue;
  tls_console_wait = wait_until;
}

ConsoleScope::~ConsoleScope() {
  tls_console = previous_queue_;
  tls_console_wait = previous_wait_;
}

bool QueueConsoleText(int stream, const char* text, std::size_t length) {
  if (tls_console == nullptr) return false;
  const OutputStream to = stream == STDERR_STREAM ? OutputStream::kErr : OutputStream::kOut;
  tls_console->WriteWaitingUntil(to, std::string_view(text, length), tls_console_wait);
  return true;
}

void PrintLine(LineKind kind, const char* format, ...) {
  const KoTUCLI::ConsoleSink sink = KoTUCLI::load_console_sink(static_cast<int>(kind));
  if (sink.Unwanted()) return;
  char line[MAX_CONSOLE_LINE];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const char* text = line;
  std::string longer;  // only for a line that does not fit `line`
  if (n >= 0 && static_cast<std::size_t>(n) >= sizeof line) {
    longer.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(longer.data(), longer.size(), format, again);
    text = longer.c_str();
  }
  va_end(again);
  if (n < 0) return;
  Emit(sink, STDOUT_STREAM, kind, text, static_cast<std::size_t>(n));
}

std::size_t FormatTraffic(const char* format, const std::int64_t* values, char* out) {
  char* at = out;
  for (const char* f = format;;) {
    // The text up to the next conversion, in one piece.
    const char* percent = std::strchr(f, '%');
    const std::size_t run = percent != nullptr ? static_cast<std::size_t>(percent - f) : std::strlen(f);
    std::memcpy(at, f, run);
    at += run;
    if (percent == nullptr) break;
    f = percent + 2;
    if (percent[1] == '%') {
      *at++ = '%';
      continue;
    }
    // %i, %d or %u: the value's decimal digits, a minus sign before them if
    // it is negative (only an int's can be). Every magnitude an int or an
    // unsigned can have fits 32 bits.
    const std::int64_t value = *values++;
    std::uint32_t magnitude = static_cast<std::uint32_t>(value < 0 ? -value : value);
    char digits[10];
    char* d = digits + sizeof digits;
    do {
      *--d = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *at++ = '-';
    const std::size_t count = static_cast<std::size_t>(digits + sizeof digits - d);
    std::memcpy(at, d, count);
    at += count;
  }
  return static_cast<std::size_t>(at - out);
}

void PrintTrafficLine(const char* format, const std::int64_t* values) {
  const KoTUCLI::ConsoleSink sink = KoTUCLI::load_console_sink(static_cast<int>(LineKind::Traffic));
  if (sink.Unwanted()) return;
  char line[MAX_TRAFFIC_LINE];
  Emit(sink, STDOUT_STREAM, LineKind::Traffic, line, FormatTraffic(format, values, line));
}

void PrintErrorLine(const char* text, int error) {
  const KoTUCLI::ConsoleSink sink = KoTUCLI::load_console_sink(static_cast<int>(LineKind::Event));
  if (sink.Unwanted()) return;
  char room[256];
  char line[MAX_CONSOLE_LINE];
  const int n = std::snprintf(line, sizeof line, "%s: %s\n", text, ErrorText(error, room, sizeof room));
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    const auto length = static_cast<std::size_t>(n);
    if (sink.callback &&
        KoTUCLI::hand_to_console_sink(sink, STDERR_STREAM, static_cast<int>(LineKind::Event), line, length))
      return;
    if (QueueConsoleText(STDERR_STREAM, line, length)) return;
  }
  errno = error;
  std::perror(text);
}

std::size_t EscapeBytes(const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity) {
  static const char kHex[] = "0123456789abcdef";
  if (capacity == 0) return 0;
  std::size_t len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t c = data[i];
    if (c >= 0x20 && c <= 0x7E) {
      if (len + 1 >= capacity) break;
      out[len++] = static_cast<char>(c);
    } else {
      if (len + 4 >= capacity) break;
      out[len++] = '\\';
      out[len++] = 'x';
      out[len++] = kHex[c >> 4];
      out[len++] = kHex[c & 0xF];
    }
  }
  out[len] = '\0';
  return len;
}

std::string EscapeText(const std::string& text) {
  std::string out(4 * text.size() + 1, '\0');
  out.resize(EscapeBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out.data(), out.size()));
  return out;
}

}  // namespace kotu_native
