// kotu-hub's command line parsed the way main() gets it, for the parts tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/hub/options.h"

namespace kotu_hub {

// ParseOptions over `args`, the program's name first.
inline std::optional<Options> ParseArgs(std::vector<std::string> args, std::string* error) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(args.size()), argv.data(), error);
}

// The same, after the configuration file that `places` lead to.
inline std::optional<Options> ParseArgs(std::vector<std::string> args, const ConfigPlaces& places, std::string* error) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(args.size()), argv.data(), places, error);
}

}  // namespace kotu_hub
