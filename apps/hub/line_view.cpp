// The view when standard output is not a terminal: a log, a pipe, a service.
#include <cstdio>

#include "apps/hub/escape.h"
#include "apps/hub/view.h"

namespace kotu_hub {

std::string StatusLine(const std::string& text, bool utf8) { return "status: " + EscapeControls(text, utf8) + "\n"; }
std::string JoinedLine(const std::string& address) { return "joined: " + EscapeControls(address, false) + "\n"; }
std::string LeftLine(const std::string& address) { return "left: " + EscapeControls(address, false) + "\n"; }

namespace {

class LineView final : public View {
 public:
  explicit LineView(bool quiet) : utf8_(LocaleIsUtf8()) {
    if (quiet) DiscardStandardOutput();
  }
  // One write, so that lines from different threads do not mix.
  void SetStatus(const std::string& text) override { std::fputs(StatusLine(text, utf8_).c_str(), stderr); }
  void RemoteJoined(const std::string& address) override { std::fputs(JoinedLine(address).c_str(), stderr); }
  void RemoteLeft(const std::string& address) override { std::fputs(LeftLine(address).c_str(), stderr); }
  void SetLevel(int, int) override {}
  void SetTag(const std::string&) override {}
  void Close() override { std::fflush(stdout); }

 private:
  const bool utf8_;
};

}  // namespace

std::unique_ptr<View> MakeLineView(bool quiet) { return std::make_unique<LineView>(quiet); }

std::unique_ptr<View> MakeView(bool quiet, bool keys) {
  if (auto terminal = MakeTerminalView(quiet, keys)) return terminal;
  return MakeLineView(quiet);
}

}  // namespace kotu_hub
