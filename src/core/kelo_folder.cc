#include "core/kelo_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace kelo {

namespace fs = std::filesystem;

fs::path kelo_folder_path() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "kelo";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".config" / "kelo";
}

fs::path kelo_folder() {
  fs::path folder = kelo_folder_path();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

}  // namespace kelo
