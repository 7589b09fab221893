/*
 * Builds the bar in two passes: first each piece books its columns against the width, then the
 * booked pieces are written and the gap between left and right is filled with blanks. Both passes
 * must count the same separators, because the gap is computed by an unsigned subtraction.
 */
#include "apps/hub/status_bar.h"

#include <algorithm>

#include "apps/hub/escape.h"
#include "apps/hub/status_text.h"

namespace kotu_hub {

namespace {

std::string Meter(int level) {
  const int filled = MeterCells(level);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kMeterCells - filled), '-') + "]";
}

}  // namespace

int MeterCells(int level) {
  level = std::clamp(level, 0, 24);
  // Rounds up, so level 1 gives (10 + 23) / 24 = 1 cell, level 12 gives 5 and level 24 gives 10.
  return std::min(kMeterCells, (level * kMeterCells + 23) / 24);
}

std::string RenderBar(const BarContent& content, std::size_t columns, bool utf8) {
  const std::size_t width = columns > 0 ? columns - 1 : 0;
  const auto columns_of = [utf8](const std::string& text) { return DisplayWidth(text, utf8); };

  // The connection state, and the places remotes can reach the hub.
  std::string state = content.status;
  std::vector<std::string> places = content.addresses;
  unsigned port = content.port;
  const std::optional<Listening> listening = ParseListening(content.status);
  if (listening) {
    port = listening->port;
    state = "Listening on port " + std::to_string(port);
    if (!listening->host_name.empty()) places.push_back(listening->host_name);
  }
  std::string left = " " + state;
  if (columns_of(left) + 1 > width) {
    // One column stays blank at the end. At width 20 the room is 19: up to 16 columns of the
    // state, then "...".
    const std::size_t room = width > 0 ? width - 1 : 0;
    left = room >= 3 ? std::string(FitColumns(left, room - 3, utf8)) + "..." : std::string(room, '.');
    left.append(width - columns_of(left), ' ');
    return left;
  }
  std::size_t used = columns_of(left) + 1;  // and the space at the end

  // Then what fits, in order of importance.
  const std::string meters = "in " + Meter(content.in_level) + " out " + Meter(content.out_level);
  bool show_detail = false, show_tag = false, show_meters = false;
  std::size_t shown_places = 0;
  // Books the cost only when it fits; a refused piece leaves `used` alone, so a shorter one after
  // it can still go in.
  const auto take = [&](std::size_t cost) {
    if (used + cost > width) return false;
    used += cost;
    return true;
  };
  const auto take_places = [&] {
    // " at a, b" while listening; " (port P at a, b)" while connected.
    const std::string opening = listening ? " at " : port != 0 ? " (port " + std::to_string(port) + " at " : " (at ";
    const std::size_t closing = listening ? 0 : 1;
    for (const std::string& place : places) {
      // The first place also pays for the opening and the closing bracket, later ones for ", ".
      // The loop stops at the first that does not fit, so the shown places are the first
      // `shown_places` of the list.
      const std::size_t cost = columns_of(place) + (shown_places == 0 ? columns_of(opening) + closing : 2);
      if (!take(cost)) break;
      ++shown_places;
    }
  };
  if (!content.detail.empty()) show_detail = take(columns_of(content.detail) + 2);
  if (!content.tag.empty()) show_tag = take(columns_of(content.tag) + 2);
  if (listening) take_places();
  // The meters are plain ASCII, so bytes equal columns: 32, and 2 for the blanks before them.
  show_meters = take(meters.size() + 2);
  if (!listening) take_places();

  if (show_detail) left += "  " + content.detail;
  if (shown_places > 0) {
    left += listening ? " at " : port != 0 ? " (port " + std::to_string(port) + " at " : " (at ";
    for (std::size_t i = 0; i < shown_places; ++i) left += (i > 0 ? ", " : "") + places[i];
    if (!listening) left += ")";
  }
  std::string right;
  if (show_tag) right += "  " + content.tag;
  if (show_meters) right += "  " + meters;
  right += " ";
  // `used` already holds the final blank and never exceeds `width`, so this cannot wrap.
  left.append(width - columns_of(left) - columns_of(right), ' ');
  return left + right;
}

}  // namespace kotu_hub
