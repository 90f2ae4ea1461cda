#include "ipc/channel_files.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <system_error>

namespace kelo {

namespace fs = std::filesystem;

fs::path requests_folder(const fs::path& kelo_folder) {
  return kelo_folder / "requests";
}

fs::path replies_folder(const fs::path& kelo_folder) {
  return kelo_folder / "replies";
}

void make_private_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
}

std::string make_request_id(std::uint64_t unix_nanoseconds, pid_t pid) {
  return fmt::format("{}-{}", unix_nanoseconds, pid);
}

bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 40) {
    return false;
  }
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace kelo
