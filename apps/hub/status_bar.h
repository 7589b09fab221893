// The status bar's text: the status line, where remotes can reach the hub,
// the MIDI system and the two activity meters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kotu_hub {

// Cells in each activity meter.
constexpr int kMeterCells = 10;

// The filled cells of a meter at `level` (0 to 24, the component's range;
// anything outside it is taken as the nearer end):
// none at 0, all at 24, and at least one for any level above 0.
int MeterCells(int level);

// What the bar shows.
struct BarContent {
  std::string status;                  // the component's status line, escaped
  std::vector<std::string> addresses;  // where remotes can reach the hub (escaped), best first
  unsigned port = 0;                   // the server port, once known (0: not yet)
  std::string tag;                     // the MIDI system and its state: "JACK", "JACK down", "no MIDI"
  std::string detail;                  // a figure after the state ("round trip 0.21 ms"), escaped; or empty
  int in_level = 0, out_level = 0;
};

// One bar exactly `columns` - 1 columns wide (the last column is left
// alone so that the terminal never wraps it), for example
//   " Listening on port 1802 at 192.0.2.1, fe80::1%eth0, studio  JACK  in [---] out [---] "
//   " Connected to: phone-a, tablet-b (port 1802 at 192.0.2.1)    JACK  in [###] out [---] "
// While nobody is connected, the component's "Listening on: host:port" is
// shown as the port and the addresses, with the host name last. What matters
// most goes in first, as far as it fits: the connection state (cut with
// "..." when even it does not fit), the MIDI system, then, while listening,
// the addresses (each whole, in order) before the meters; while connected,
// the meters before the addresses. A detail goes right after the state,
// before everything else, where it fits:
//   " Connected to [2001:db8::1]:1802  round trip 0.21 ms   JACK  in [###] out [---] "
std::string RenderBar(const BarContent& content, std::size_t columns, bool utf8);

}  // namespace kotu_hub
