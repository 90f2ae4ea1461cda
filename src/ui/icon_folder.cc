#include "ui/icon_folder.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelo {

std::optional<std::filesystem::path> private_folder(const std::filesystem::path& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::nullopt;
  }
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
    return std::nullopt;
  }
  if ((status.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    return std::nullopt;
  }
  return path;
}

void remove_old_icons(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(kIconPrefix)) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

std::string icon_name(unsigned serial) {
  return fmt::format("{}{}", kIconPrefix, serial);
}

}  // namespace kelo
