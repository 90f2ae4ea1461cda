#include "ipc/channel_files.h"

#include <sys/stat.h>

#include <system_error>

#include "core/kelo_folder.h"

namespace kelo {

namespace fs = std::filesystem;

fs::path requests_folder(const fs::path& kelo_folder) {
  return kelo_folder / kRequestsFolder;
}

fs::path replies_folder(const fs::path& kelo_folder) {
  return kelo_folder / kRepliesFolder;
}

std::string make_request_id(std::uint64_t unix_nanoseconds, pid_t pid) {
  // std::to_string rather than the formatting library: this is the tool's only formatting before
  // the request goes out, and in a short-lived process the library's first use costs the time
  // of paging its code in.
  return std::to_string(unix_nanoseconds) + "-" + std::to_string(pid);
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
