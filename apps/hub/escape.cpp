#include "apps/hub/escape.h"

#include <cstdint>

namespace kotu_hub {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` and its
// code point, or 0 if it is not one (overlong forms, surrogates and values
// above U+10FFFF are not).
std::size_t DecodeUtf8(std::string_view s, char32_t* code_point) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  std::size_t length;
  char32_t cp, min;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return length;
}

bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||                         // C0, DEL, C1
         cp == 0x2028 || cp == 0x2029 ||                                    // line and paragraph separators
         cp == 0x200E || cp == 0x200F ||                                    // direction marks
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);  // bidi embeddings, isolates
}

void AppendHex(std::string& out, std::uint8_t byte) {
  static const char kHex[] = "0123456789abcdef";
  out += '\\';
  out += 'x';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string EscapeControls(std::string_view text, bool utf8) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = utf8 ? DecodeUtf8(text.substr(i), &cp) : 1;
    if (!utf8) cp = static_cast<std::uint8_t>(text[i]);
    if (n == 0) {
      AppendHex(out, static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (IsControl(cp) || (!utf8 && cp > 0x7E)) {
      for (std::size_t k = 0; k < n; ++k) AppendHex(out, static_cast<std::uint8_t>(text[i + k]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Walks `text` character by character, handing each one's byte length and
// columns to `step`, until `step` returns false.
template <class Step>
void ForEachCharacter(std::string_view text, bool utf8, Step step) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = static_cast<std::uint8_t>(text[i]);
    std::size_t n = 1;
    if (utf8 && cp >= 0x80) {
      n = DecodeUtf8(text.substr(i), &cp);
      if (n == 0) n = 1, cp = '?';
    }
    int w = cp < 0x80 ? 1 : CodePointColumns(cp);
    if (!step(n, w > 0 ? static_cast<std::size_t>(w) : 0)) return;
    i += n;
  }
}

}  // namespace

std::size_t DisplayWidth(std::string_view text, bool utf8) {
  std::size_t columns = 0;
  ForEachCharacter(text, utf8, [&](std::size_t, std::size_t width) {
    columns += width;
    return true;
  });
  return columns;
}

std::string_view FitColumns(std::string_view text, std::size_t columns, bool utf8) {
  std::size_t used = 0, bytes = 0;
  ForEachCharacter(text, utf8, [&](std::size_t n, std::size_t width) {
    if (used + width > columns) return false;
    used += width;
    bytes += n;
    return true;
  });
  return text.substr(0, bytes);
}

}  // namespace kotu_hub
