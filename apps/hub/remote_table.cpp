/*
 * Keeps one row per connected remote behind a mutex and turns a copy of those rows into lines of
 * text. Joined creates an entry; the other updates look it up by id and do nothing when it is
 * gone, so a late event cannot bring back a remote that left. Rows copies the entries out in join
 * order, and RenderRemoteTable works from such a copy, so drawing does not hold up the threads
 * that update the table.
 */
#include "apps/hub/remote_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "apps/hub/escape.h"

namespace kotu_hub {

RemoteId IdOf(const KoTUCLI::RemoteAddress& address) {
  RemoteId id;
  // std::copy checks no lengths: RemoteId must have room for every byte of address.bytes.
  std::copy(std::begin(address.bytes), std::end(address.bytes), id.begin());
  return id;
}

std::string ShownAddress(const KoTUCLI::RemoteAddress& address) {
  std::string text = KoTUCLI::AddressText(address);
  // The text is tested as well as the address because exactly seven characters, the length of
  // "::ffff:", are cut; a mapped address written in another form stays whole.
  if (address.IsV4Mapped() && text.rfind("::ffff:", 0) == 0) text.erase(0, 7);
  return text;
}

void RemoteTable::Joined(const RemoteId& id, std::string address, Clock::time_point now,
                         std::chrono::system_clock::time_point wall) {
  std::lock_guard<std::mutex> hold(mutex_);
  Entry& e = entries_[id];
  // A second join under the same id starts over: name, message count and state are reset, and the
  // new join number moves the row to the end.
  e = Entry{};
  e.order = ++joins_;
  e.row.id = id;
  e.row.address = std::move(address);
  e.row.since = wall;
  e.row.last_heard = now;
}

bool RemoteTable::Heard(const RemoteId& id, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.row.last_heard = now;
  // Read before the clear below, so that only the first sign of life after an unreachable mark
  // returns true.
  const bool was_unreachable = !it->second.row.state.empty();
  it->second.row.state.clear();
  return was_unreachable;
}

bool RemoteTable::Message(const RemoteId& id, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.row.last_heard = now;
  ++it->second.row.messages;
  const bool was_unreachable = !it->second.row.state.empty();
  it->second.row.state.clear();
  return was_unreachable;
}

bool RemoteTable::Unreachable(const RemoteId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(id);
  // Repeated reports return false until Heard or Message clears the mark, so a caller can announce
  // the change once.
  if (it == entries_.end() || !it->second.row.state.empty()) return false;
  it->second.row.state = kUnreachableState;
  return true;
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
  // The map is sorted by id, so each row carries its join number along for the sort below.
  std::vector<std::pair<unsigned long, RemoteRow>> ordered;
  {
    // held.Count runs under this lock, so it must not call back into this table: std::mutex is not
    // recursive. The lock ends before the sort.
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
  // The cast and the divisions drop fractions: 59.9 s gives "59 s ago", 119 s gives "1 min ago". A
  // negative span, from a remote heard after `now` was taken, gives "now".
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
  // A 30-column text in a 24-column cell keeps at most 21 columns and gets "...". Below 3 columns
  // there are only dots, as width - 3 would wrap around.
  if (DisplayWidth(shown, utf8) > width)
    shown = width >= 3 ? std::string(FitColumns(shown, width - 3, utf8)) + "..." : std::string(width, '.');
  // Measured after the cut: `shown` must be no wider than `width` here, or the unsigned
  // subtraction wraps.
  const std::string pad(width - DisplayWidth(shown, utf8), ' ');
  return right ? pad + shown : shown + pad;
}

}  // namespace

std::vector<std::string> RenderRemoteTable(
    const std::vector<RemoteRow>& rows, std::chrono::steady_clock::time_point now, std::size_t columns, bool utf8,
    const std::function<std::string(std::chrono::system_clock::time_point)>& time_of_day, std::size_t selected) {
  const std::size_t width = columns > 0 ? columns - 1 : 0;
  enum { kName, kAddress, kSince, kMessages, kHeard, kNotes, kState, kColumns };
  using Cells = std::array<std::string, kColumns>;
  // The titles are row 0, so they count towards the column widths, and remote i stands in table[i
  // + 1].
  std::vector<Cells> table = {{"NAME", "ADDRESS", "SINCE", "MESSAGES", "LAST HEARD", "NOTES", "STATE"}};
  bool states = false;
  for (const RemoteRow& r : rows) {
    // Escaped before anything is measured, so the widths count the characters that are really
    // printed.
    table.push_back({EscapeControls(r.name.empty() ? "-" : r.name, utf8), EscapeControls(r.address, utf8),
                     time_of_day(r.since), std::to_string(r.messages), AgoText(now - r.last_heard),
                     std::to_string(r.notes), r.state});
    states = states || !r.state.empty();
  }

  // Each column as wide as its widest cell; names at most 24 columns and
  // addresses 39 (a full IPv6 address).
  std::array<std::size_t, kColumns> widths{};
  for (const Cells& cells : table)
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], DisplayWidth(cells[c], utf8));
  widths[kName] = std::min<std::size_t>(widths[kName], 24);
  widths[kAddress] = std::min<std::size_t>(widths[kAddress], 39);
  // When the terminal is narrow, SINCE goes first, then MESSAGES; what is
  // still too long is cut at the right.
  std::array<bool, kColumns> shown;
  shown.fill(true);
  shown[kState] = states;
  // Has to match how the lines are put together below: one column for the mark, then two blanks
  // before each shown column but the first. Widths of 7, 12, 8, 8, 10 and 5 without STATE make 61;
  // without SINCE 51 are left.
  auto total = [&] {
    std::size_t sum = 1;
    for (std::size_t c = 0; c < kColumns; ++c) sum += shown[c] ? widths[c] + (c > 0 ? 2 : 0) : 0;
    return sum;
  };
  // The total is taken anew each round, so MESSAGES goes only when dropping SINCE was not enough.
  for (int drop : {kSince, kMessages})
    if (total() > width) shown[static_cast<std::size_t>(drop)] = false;

  const bool right[kColumns] = {false, false, false, true, false, true, false};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The test for i > 0 matters: for the header, i - 1 wraps to the value of kNoRow, and the
    // header would be marked whenever no row is selected.
    std::string line = i > 0 && i - 1 == selected ? ">" : " ";
    for (std::size_t c = 0; c < kColumns; ++c) {
      if (!shown[c]) continue;
      if (c > 0) line += "  ";
      line += Cell(table[i][c], widths[c], utf8, right[c] && i > 0);
    }
    if (DisplayWidth(line, utf8) > width) line = std::string(FitColumns(line, width, utf8));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
    if (i == 0 && rows.empty()) out.push_back(" (no remote connected)");
  }
  return out;
}

}  // namespace kotu_hub
