/*
 * Turns what was typed for a MIDI port into an index in the system's list, and words the lists
 * shown to the user. ChooseOtherPort leaves out the ports that IsOwnPort recognises, lets
 * ChoosePort pick among the rest and maps the pick back to the full list. The printed lists count
 * from 0, as ChoosePort does. Nothing here keeps state between calls.
 */
#include "apps/hub/port_choice.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "apps/hub/escape.h"
#include "apps/hub/program.h"

namespace kotu_hub {

namespace {

std::string Lower(std::string text) {
  // Without the cast to unsigned char, a byte above 7F could reach tolower as a negative value,
  // which is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return text;
}

std::string Shown(const std::string& name) { return EscapeControls(name, LocaleIsUtf8()); }

}  // namespace

std::optional<std::size_t> ChoosePort(const std::vector<std::string>& names, const std::string& wanted) {
  if (wanted.empty()) return std::nullopt;
  // Nine digits at most keep stoul from overflowing; a longer run of digits is looked up as a
  // name. A short number is only ever an index: "7" among three ports gives nothing, even if one
  // is called "Synth 7".
  if (wanted.size() <= 9 && std::all_of(wanted.begin(), wanted.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const std::size_t index = std::stoul(wanted);
    if (index < names.size()) return index;
    return std::nullopt;
  }
  const std::string key = Lower(wanted);
  // Whole names go first: "synth" picks "Synth" at 1 although "Synth Pad" at 0 contains it.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (Lower(names[i]) == key) return i;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (Lower(names[i]).find(key) != std::string::npos) return i;
  return std::nullopt;
}

namespace {
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

bool IsOwnPort(const std::string& port, const std::string& own) {
  const std::string_view name(port);
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || own.empty()) return false;
  const std::string_view client = name.substr(0, colon), rest = name.substr(colon + 1);
  // With `own` "hub", the clients "hub" and "hub-01" pass; "hub-" fails the size test and "hub-x"
  // the digit test.
  const bool own_client = client == own || (client.size() > own.size() + 1 && client.substr(0, own.size()) == own &&
                                            client[own.size()] == '-' && AllDigits(client.substr(own.size() + 1)));
  if (!own_client) return false;
  if (rest == own) return true;  // JACK
  // ALSA: "<own> C:P"
  if (rest.size() <= own.size() + 1 || rest.substr(0, own.size()) != own || rest[own.size()] != ' ') return false;
  // For "hub:hub 128:0" the address is "128:0", digits on both sides of its colon.
  const std::string_view address = rest.substr(own.size() + 1);
  const std::size_t separator = address.find(':');
  return separator != std::string_view::npos && AllDigits(address.substr(0, separator)) &&
         AllDigits(address.substr(separator + 1));
}

std::optional<std::size_t> ChooseOtherPort(const std::vector<std::string>& names, const std::string& wanted,
                                           const std::string& own) {
  std::vector<std::string> others;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (IsOwnPort(names[i], own)) continue;
    others.push_back(names[i]);
    at.push_back(i);
  }
  // With the own port at 0, then "Thru" and "Synth", a wanted "1" picks "Synth" in `others`, and
  // `at` turns that into 2.
  const std::optional<std::size_t> chosen = ChoosePort(others, wanted);
  if (!chosen) return std::nullopt;
  return at[*chosen];
}

std::string UnknownPortLine(const char* direction, const std::string& wanted, const std::vector<std::string>& names) {
  std::string line = Said(std::string("no MIDI ") + direction + " port matches \"" + Shown(wanted) + "\"; ");
  if (names.empty()) return line + "there are no " + direction + " ports";
  line += std::string("the ") + direction + " ports are:";
  for (std::size_t i = 0; i < names.size(); ++i)
    line += (i ? ", " : " ") + std::to_string(i) + " \"" + Shown(names[i]) + "\"";
  return line;
}

std::string PortListText(const std::string& system, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs) {
  if (inputs.empty() && outputs.empty()) return "No MIDI ports on " + system + ".\n";
  std::string text;
  for (const auto& [heading, names] : {std::pair{"input", &inputs}, std::pair{"output", &outputs}}) {
    text += std::string("MIDI ") + heading + " ports on " + system + ":\n";
    if (names->empty()) text += "  none\n";
    for (std::size_t i = 0; i < names->size(); ++i) text += "  " + std::to_string(i) + "  " + Shown((*names)[i]) + "\n";
  }
  return text;
}

}  // namespace kotu_hub
