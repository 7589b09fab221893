// A directory of a test's own under the system's temporary directory, with
// files written into it: removed, with all it holds, on destruction.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "apps/hub/config_file.h"

namespace kotu::testing {

class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    const auto seed = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0;; ++attempt) {
      path_ = base / ("kotu-test-" + std::to_string(seed) + "-" + std::to_string(attempt));
      std::error_code error;
      if (std::filesystem::create_directory(path_, error)) break;
      if (attempt > 100) throw std::filesystem::filesystem_error("no temporary directory", path_, error);
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, or `relative` ("kotu/kotu-hub.conf") inside it, with the
  // platform's separators.
  std::string Path(const std::string& relative = "") const {
    return relative.empty() ? path_.string() : (path_ / relative).make_preferred().string();
  }
  // Writes `text` to `relative`, creating the directories on the way, as
  // bytes (no line-end translation); returns its path.
  std::string Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = Path(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Where a program looks for its configuration file, inside a TempDir of its
// own: the user's directory ($XDG_CONFIG_HOME, or %APPDATA% on Windows) is
// user/, the system's (/etc, or %PROGRAMDATA%) system/. Nothing else of the
// machine's is looked at.
class ConfigMachine {
 public:
  explicit ConfigMachine(std::string program) : program_(std::move(program)) {
#ifdef _WIN32
    places.appdata = root.Path("user");
    places.programdata = root.Path("system");
#else
    places.xdg_config_home = root.Path("user");
    places.etc = root.Path("system");
#endif
  }
  // Writes the user's (or the system's) file; returns its path.
  std::string User(const std::string& text) const { return root.Write("user/kotu/" + program_ + ".conf", text); }
  std::string System(const std::string& text) const { return root.Write("system/kotu/" + program_ + ".conf", text); }

  TempDir root;
  kotu_hub::ConfigPlaces places;

 private:
  std::string program_;
};

}  // namespace kotu::testing
