#include "engine/console.h"

#include <cerrno>
#include <cstdio>

namespace kotu_native {

void PrintErrorLine(const char* text, int error) {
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
