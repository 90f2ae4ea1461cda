#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "temp_dir.h"

namespace kelo::testing {

/// A fake sysfs (or procfs) tree in a temporary folder, built from relative paths and texts.
class FakeTree {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }

  /// Writes `text` to `relative`, creating its folders.
  void write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  /// Writes every file of one folder: `{"type", "Battery\n"}, ...`.
  void write_all(const std::string& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
      write(folder + "/" + name, text);
    }
  }

  void make_folder(const std::string& relative) {
    std::filesystem::create_directories(dir_.path() / relative);
  }

 private:
  TempDir dir_;
};

}  // namespace kelo::testing
