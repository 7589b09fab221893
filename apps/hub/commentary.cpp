/*
 * Fits the library's line queue to the hub, giving it the program's name for the dropped-lines
 * line and the standard streams as its default output.
 */
#include "apps/hub/commentary.h"

#include <cstdio>
#include <utility>

#include "apps/hub/view.h"

namespace kotu_hub {

std::string DroppedLinesLine(std::uint64_t count) { return kotu_native::DroppedLinesLine("kotu-hub", count); }

Commentary::Output Commentary::StandardStreams() {
  return [](OutputStream stream, std::string_view text) {
    // Whatever is not kErr goes to stdout.
    WriteNow(stream == OutputStream::kErr ? stderr : stdout, text);
  };
}

Commentary::Commentary(Output output, std::size_t capacity, OutputStream drops_to)
    : LineQueue(std::move(output), capacity, drops_to, "kotu-hub") {}

}  // namespace kotu_hub
