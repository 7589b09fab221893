// Text from the network or from name lookups, made safe to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kotu_hub {

// `text` with every control character escaped, so that it can neither move
// the cursor nor change the terminal: printable ASCII as it is; with `utf8`,
// well-formed UTF-8 as it is too, except the C1 controls, the line and
// paragraph separators and the bidirectional controls; every other byte as
// \xHH (lower-case hex, as the library's own commentary writes it). Without
// `utf8` every byte above 0x7E is escaped.
std::string EscapeControls(std::string_view text, bool utf8);

// Columns that already escaped text takes on a terminal: one per ASCII
// character, and for UTF-8 what the locale's wcwidth() says (at least 0).
std::size_t DisplayWidth(std::string_view text, bool utf8);

// The longest prefix of `text` (whole characters) that fits `columns`.
std::string_view FitColumns(std::string_view text, std::size_t columns, bool utf8);

// The platform's part (posix/, win32/):

// Whether the locale in force for LC_CTYPE encodes text as UTF-8.
bool LocaleIsUtf8();

// Columns that code point `cp` (not a control) takes on the console;
// negative where the platform does not know it.
int CodePointColumns(char32_t cp);

}  // namespace kotu_hub
