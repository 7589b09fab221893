/*
 * Turns reported state into the text of the status bar, and a redirected stream into the escaped
 * lines above it. The setters store the latest values under one mutex; Redraw copies them out and
 * renders without the lock. StreamLines takes no lock and carries an unfinished line over to the
 * next call.
 */
#include "apps/hub/terminal_drawing.h"

#include <optional>

#include "apps/hub/cursor_controls.h"
#include "apps/hub/escape.h"
#include "apps/hub/status_bar.h"
#include "apps/hub/status_text.h"

namespace kotu_hub {

void BarDrawing::SetStatus(const std::string& text) {
  std::string shown = EscapeControls(text, utf8_);
  const std::optional<Listening> listening = ParseListening(text);
  std::lock_guard<std::mutex> hold(mutex_);
  status_.swap(shown);
  // A status that gives no port leaves the last known one in place.
  if (listening) port_ = listening->port;
}

void BarDrawing::SetAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> shown;
  for (const std::string& a : addresses) shown.push_back(EscapeControls(a, utf8_));
  std::lock_guard<std::mutex> hold(mutex_);
  addresses_.swap(shown);
}

bool BarDrawing::SetLevel(int indicator, int level) {
  const int which = indicator == 1 ? 1 : 0;
  std::lock_guard<std::mutex> hold(mutex_);
  // Compared in cells, not levels: a step too small to change a cell is stored but asks for no
  // redraw.
  const bool same = MeterCells(levels_[which]) == MeterCells(level);
  levels_[which] = level;
  return !same;
}

void BarDrawing::SetTag(const std::string& tag) {
  std::lock_guard<std::mutex> hold(mutex_);
  tag_ = tag;
}

void BarDrawing::SetDetail(const std::string& detail) {
  std::string shown = EscapeControls(detail, utf8_);
  std::lock_guard<std::mutex> hold(mutex_);
  detail_.swap(shown);
}

std::string BarDrawing::Redraw(int rows, int columns) {
  BarContent content;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    content.status = status_;
    content.addresses = addresses_;
    content.port = port_;
    content.tag = tag_;
    content.detail = detail_;
    content.in_level = levels_[0];
    content.out_level = levels_[1];
  }
  std::string bar = RenderBar(content, static_cast<std::size_t>(columns), utf8_);
  // `rows` is not compared: when it alone changes, the bar is drawn again only after Forget.
  if (bar == drawn_) return "";
  drawn_ = bar;
  return vt::BarText(rows, bar);
}

std::string StreamLines::Add(const char* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // Checked before the byte is added, so 4096 bytes and then a line end give one line, without
    // an empty one after it.
    if (data[i] == '\n' || pending_.size() >= kMaxPendingLine) {
      EndLine(text);
      if (data[i] == '\n') continue;
    }
    pending_ += data[i];
  }
  return text;
}

std::string StreamLines::Finish() {
  std::string text;
  if (!pending_.empty()) EndLine(text);
  return text;
}

void StreamLines::EndLine(std::string& text) {
  if (shown_) text += vt::CommentaryLine(EscapeControls(pending_, utf8_));
  pending_.clear();
}

}  // namespace kotu_hub
