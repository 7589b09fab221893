// The view when standard output is not a terminal: a log, a pipe, a service.
#include <cstdio>

#include "apps/hub/commentary.h"
#include "apps/hub/escape.h"
#include "apps/hub/view.h"

namespace kotu_hub {

std::string StatusLine(const std::string& text, bool utf8) { return "status: " + EscapeControls(text, utf8) + "\n"; }

namespace {

class LineView final : public View {
 public:
  LineView(bool quiet, Commentary* output) : utf8_(LocaleIsUtf8()), output_(output) {
    if (quiet) DiscardStandardOutput();
  }
  // Queued whole, like the commentary: the server thread never waits for
  // standard error either. Without a queue, in one write.
  void SetStatus(const std::string& text) override {
    if (output_ != nullptr) {
      output_->Write(OutputStream::kErr, StatusLine(text, utf8_));
    } else {
      std::fputs(StatusLine(text, utf8_).c_str(), stderr);
    }
  }
  void SetLevel(int, int) override {}
  void SetTag(const std::string&) override {}
  void Close() override { std::fflush(stdout); }

 private:
  const bool utf8_;
  Commentary* const output_;  // or none
};

}  // namespace

std::unique_ptr<View> MakeLineView(bool quiet, Commentary* output) { return std::make_unique<LineView>(quiet, output); }

std::unique_ptr<View> MakeView(bool quiet, Commentary* output) {
  if (auto terminal = MakeTerminalView(quiet)) return terminal;
  return MakeLineView(quiet, output);
}

}  // namespace kotu_hub
