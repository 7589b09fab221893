#include "apps/hub/remote_table.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "apps/hub/escape.h"

namespace kotu_hub {

RemoteId IdOf(const KoTUCLI::RemoteAddress& address) {
  RemoteId id;
  std::copy(std::begin(address.bytes), std::end(address.bytes), id.begin());
  return id;
}

std::string ShownAddress(const KoTUCLI::RemoteAddress& address) {
  std::string text = KoTUCLI::AddressText(address);
  if (address.IsV4Mapped() && text.rfind("::ffff:", 0) == 0) text.erase(0, 7);
  return text;
}

void RemoteTable::Joined(const RemoteId& id, std::string address, Clock::time_point now,
                         std::chrono::system_clock::time_point wall) {
  std::lock_guard<std::mutex> hold(mutex_);
  Entry& e = entries_[id];
  e = Entry{};
  e.order = ++joins_;
  e.row.address = std::move(address);
  e.row.since = wall;
  e.row.last_heard = now;
}

void RemoteTable::Heard(const RemoteId& id, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.row.last_heard = now;
}

void RemoteTable::Message(const RemoteId& id, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.row.last_heard = now;
  ++it->second.row.messages;
}

void RemoteTable::Left(const RemoteId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  entries_.erase(id);
}

void RemoteTable::Named(const RemoteId& id, const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.row.name = name;
}

std::vector<RemoteRow> RemoteTable::Rows(const HeldNotes& held) const {
  std::vector<std::pair<unsigned long, RemoteRow>> ordered;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [id, e] : entries_) {
      ordered.emplace_back(e.order, e.row);
      ordered.back().second.notes = held.Count(id);
    }
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RemoteRow> rows;
  for (auto& [order, row] : ordered) rows.push_back(std::move(row));
  return rows;
}

std::string AgoText(std::chrono::steady_clock::duration ago) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
  if (s < 1) return "now";
  if (s < 60) return std::to_string(s) + " s ago";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  return std::to_string(s / 3600) + " h ago";
}

std::string LocalTimeOfDay(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  char text[16] = "?";
  // Only the drawing thread asks, so localtime's shared result is safe here.
  if (const std::tm* local = std::localtime(&t)) std::strftime(text, sizeof text, "%H:%M:%S", local);
  return text;
}

namespace {

// `text` cut or padded to exactly `width` columns; numbers go right.
std::string Cell(const std::string& text, std::size_t width, bool utf8, bool right = false) {
  std::string shown = text;
  if (DisplayWidth(shown, utf8) > width)
    shown = width >= 3 ? std::string(FitColumns(shown, width - 3, utf8)) + "..." : std::string(width, '.');
  const std::string pad(width - DisplayWidth(shown, utf8), ' ');
  return right ? pad + shown : shown + pad;
}

}  // namespace

std::vector<std::string> RenderRemoteTable(
    const std::vector<RemoteRow>& rows, std::chrono::steady_clock::time_point now, std::size_t columns, bool utf8,
    const std::function<std::string(std::chrono::system_clock::time_point)>& time_of_day) {
  const std::size_t width = columns > 0 ? columns - 1 : 0;
  // Fixed columns: SINCE 8, MESSAGES 8, LAST HEARD 10, NOTES 5, with two
  // blanks before each; NAME and ADDRESS share what is left.
  constexpr std::size_t kFixed = 2 + 8 + 2 + 8 + 2 + 10 + 2 + 5;
  const std::size_t rest = width > kFixed + 3 ? width - kFixed - 3 : 0;
  const std::size_t name_width = std::min<std::size_t>(rest / 2, 24);
  const std::size_t address_width = rest - name_width;
  auto line = [&](const std::string& name, const std::string& address, const std::string& since,
                  const std::string& messages, const std::string& heard, const std::string& notes) {
    std::string l = " " + Cell(name, name_width, utf8) + "  " + Cell(address, address_width, utf8) + "  " +
                    Cell(since, 8, utf8) + "  " + Cell(messages, 8, utf8, true) + "  " + Cell(heard, 10, utf8) + "  " +
                    Cell(notes, 5, utf8, true);
    if (DisplayWidth(l, utf8) > width) l = std::string(FitColumns(l, width, utf8));
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return l;
  };
  std::vector<std::string> out = {line("NAME", "ADDRESS", "SINCE", "MESSAGES", "LAST HEARD", "NOTES")};
  if (rows.empty()) out.push_back(" (no remote connected)");
  for (const RemoteRow& r : rows) {
    out.push_back(line(EscapeControls(r.name.empty() ? "-" : r.name, utf8), EscapeControls(r.address, utf8),
                       time_of_day(r.since), std::to_string(r.messages), AgoText(now - r.last_heard),
                       std::to_string(r.notes)));
  }
  return out;
}

}  // namespace kotu_hub
