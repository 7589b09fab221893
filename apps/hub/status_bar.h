// The status bar's text: the status line and the two activity meters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kotu_hub {

// Cells in each activity meter.
constexpr int kMeterCells = 10;

// The filled cells of a meter at `level` (0 to 24, the component's range;
// anything outside it is taken as the nearer end):
// none at 0, all at 24, and at least one for any level above 0.
int MeterCells(int level);

// One bar exactly `columns` - 1 columns wide (the last column is left
// alone so that the terminal never wraps it), for example
//   " Listening on: studio:1802          JACK  in [###-------] out [----------] "
// `status` is already escaped. When space is short the status is cut with
// "...", then `tag` (the MIDI system) is left out; the meters stay longest.
std::string RenderBar(std::string_view status, std::string_view tag, int in_level, int out_level, std::size_t columns,
                      bool utf8);

}  // namespace kotu_hub
