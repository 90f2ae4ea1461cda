#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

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

  /// Puts a folder with `files` in the place of `relative` in one rename, as the kernel does
  /// when a device goes and another comes under the same name: the new folder is made beside
  /// the old one first, so the two never share an inode. The old one is moved to `old_name`
  /// when given (a reader that kept it open can still list it), else removed.
  void replace_folder(const std::string& relative, const std::map<std::string, std::string>& files,
                      const std::string& old_name = "") {
    const std::filesystem::path path = dir_.path() / relative;
    const std::filesystem::path fresh = path.string() + ".new";
    std::filesystem::create_directories(fresh);
    write_all(relative + ".new", files);
    if (old_name.empty()) {
      std::filesystem::remove_all(path);
    } else {
      std::filesystem::rename(path, path.parent_path() / old_name);
    }
    std::filesystem::rename(fresh, path);
  }

  /// How many descriptors of this process are open on `relative` or anything below it,
  /// removed files included.
  int open_descriptors(const std::string& relative) const {
    const std::string prefix = (dir_.path() / relative).string();
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      const auto target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.starts_with(prefix) &&
          (target.size() == prefix.size() || target[prefix.size()] == '/' ||
           target[prefix.size()] == ' ')) {
        ++count;
      }
    }
    return count;
  }

 private:
  TempDir dir_;
};

}  // namespace kelo::testing
