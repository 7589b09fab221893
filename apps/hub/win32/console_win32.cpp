// What kotu-hub asks of the console on Windows: the encoding of what reaches
// it, character widths, and a standard output that goes nowhere.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "apps/hub/escape.h"
#include "apps/hub/view.h"

namespace kotu_hub {

// Text is shown as UTF-8 only on a console set to that code page (the
// terminal view sets it); a pipe or a file gets ASCII with the rest escaped.
bool LocaleIsUtf8() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 && GetConsoleOutputCP() == CP_UTF8;
}

// The console has no wcwidth(): combining marks take no column, the wide
// East Asian ranges and the pictographs two, the rest one.
int CodePointColumns(char32_t cp) {
  struct Range {
    char32_t first, last;
    int columns;
  };
  static constexpr Range kRanges[] = {
      {0x0300, 0x036F, 0},   {0x200B, 0x200D, 0},   {0xFE00, 0xFE0F, 0},   {0x1100, 0x115F, 2}, {0x2E80, 0x303E, 2},
      {0x3041, 0x33FF, 2},   {0x3400, 0x4DBF, 2},   {0x4E00, 0x9FFF, 2},   {0xA000, 0xA4CF, 2}, {0xAC00, 0xD7A3, 2},
      {0xF900, 0xFAFF, 2},   {0xFE30, 0xFE4F, 2},   {0xFF00, 0xFF60, 2},   {0xFFE0, 0xFFE6, 2}, {0x1F300, 0x1F64F, 2},
      {0x1F900, 0x1F9FF, 2}, {0x20000, 0x2FFFD, 2}, {0x30000, 0x3FFFD, 2},
  };
  for (const Range& r : kRanges)
    if (cp >= r.first && cp <= r.last) return r.columns;
  return 1;
}

void DiscardStandardOutput() {
  std::fflush(stdout);
  const int null = _open("NUL", _O_WRONLY | _O_BINARY);
  if (null >= 0) {
    _dup2(null, 1);
    _close(null);
  }
}

// The C runtime here has no line buffering (_IOLBF buffers fully), and it
// buffers standard error too when that is a pipe: without a buffer each
// printf reaches the pipe or console as it is made, and the runtime's lock
// on the stream keeps one call's text together.
void ShowOutputLineByLine() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// The streams are unbuffered here (above): one fwrite is one write.
void WriteNow(std::FILE* file, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::clearerr(file);
  std::fflush(file);
}

}  // namespace kotu_hub
