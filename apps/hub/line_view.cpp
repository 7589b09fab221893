// The view when standard output is not a terminal: a log, a pipe, a service.
#include <cstdio>

#include "apps/hub/commentary.h"
#include "apps/hub/escape.h"
#include "apps/hub/view.h"

namespace kotu_hub {

std::string StatusLine(const std::string& text, bool utf8) { return "status: " + EscapeControls(text, utf8) + "\n"; }
std::string JoinedLine(const std::string& address) { return "joined: " + EscapeControls(address, false) + "\n"; }
std::string LeftLine(const std::string& address) { return "left: " + EscapeControls(address, false) + "\n"; }

namespace {

class LineView final : public View {
 public:
  LineView(bool quiet, Commentary* output) : utf8_(LocaleIsUtf8()), output_(output) {
    if (quiet) DiscardStandardOutput();
  }
  // Queued whole, like the commentary: the server thread never waits for
  // standard error either. Without a queue, in one write.
  void SetStatus(const std::string& text) override { Emit(StatusLine(text, utf8_)); }
  void RemoteJoined(const std::string& address) override { Emit(JoinedLine(address)); }
  void RemoteLeft(const std::string& address) override { Emit(LeftLine(address)); }
  void SetLevel(int, int) override {}
  void SetTag(const std::string&) override {}
  void Close() override { std::fflush(stdout); }

 private:
  void Emit(const std::string& line) {
    if (output_ != nullptr) {
      output_->Write(OutputStream::kErr, line);
    } else {
      std::fputs(line.c_str(), stderr);
    }
  }

  const bool utf8_;
  Commentary* const output_;  // or none
};

}  // namespace

std::unique_ptr<View> MakeLineView(bool quiet, Commentary* output) { return std::make_unique<LineView>(quiet, output); }

std::unique_ptr<View> MakeView(bool quiet, bool keys, Commentary* output) {
  if (auto terminal = MakeTerminalView(quiet, keys)) return terminal;
  return MakeLineView(quiet, output);
}

}  // namespace kotu_hub
