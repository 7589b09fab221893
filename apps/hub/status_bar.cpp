#include "apps/hub/status_bar.h"

#include <algorithm>

#include "apps/hub/escape.h"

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
  return std::min(kMeterCells, (level * kMeterCells + 23) / 24);
}

std::string RenderBar(std::string_view status, std::string_view tag, int in_level, int out_level, std::size_t columns,
                      bool utf8) {
  const std::size_t width = columns > 0 ? columns - 1 : 0;
  const std::string meters = "in " + Meter(in_level) + " out " + Meter(out_level) + " ";
  std::string right = " " + std::string(tag) + "  " + meters;
  if (tag.empty() || right.size() + 12 > width) right = "  " + meters;
  if (right.size() > width) right = right.substr(right.size() - width);

  const std::size_t room = width - right.size();
  std::string left = " " + std::string(status);
  if (DisplayWidth(left, utf8) > room) {
    left = room >= 3 ? std::string(FitColumns(left, room - 3, utf8)) + "..." : std::string(room, '.');
  }
  left.append(room - DisplayWidth(left, utf8), ' ');
  return left + right;
}

}  // namespace kotu_hub
