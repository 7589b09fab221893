// What kotu-hub asks of the console on POSIX: the locale's encoding and
// character widths, a standard output that goes nowhere, and writes that
// pass the C library's buffer.
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "apps/hub/escape.h"
#include "apps/hub/view.h"

namespace kotu_hub {

bool LocaleIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

int CodePointColumns(char32_t cp) { return wcwidth(static_cast<wchar_t>(cp)); }

void DiscardStandardOutput() {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

void ShowOutputLineByLine() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

void WriteNow(std::FILE* file, std::string_view text) {
  if (std::fflush(file) != 0) std::clearerr(file);
  const int fd = fileno(file);
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kotu_hub
