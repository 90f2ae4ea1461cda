#include "ai/session_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "util/directory_listing.h"

namespace kelo {

namespace {

/// Searches the folder open as `fd` (taken over). Returns false once the budget is spent,
/// which ends the whole search.
bool search(int fd, int depth, std::size_t& budget, FolderSearch& found) {
  const DirectoryHandle dir = list_folder(fd);
  if (!dir) {
    return true;
  }
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (budget == 0) {
      return false;
    }
    --budget;
    ++found.entries_seen;
    if (name.starts_with('.')) {
      continue;
    }
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    const FileTime time{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    if (!found.newest || *found.newest < time) {
      found.newest = time;
    }
    if (S_ISDIR(info.st_mode) && depth > 1) {
      // O_NOFOLLOW: an entry swapped for a symbolic link since the fstatat is not followed.
      const int child =
          ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0 && !search(child, depth - 1, budget, found)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

FolderSearch newest_modification(const std::filesystem::path& folder, int depth,
                                 std::size_t budget) {
  FolderSearch found;
  if (depth < 1) {
    return found;
  }
  // The folder itself may be a link (a user who keeps ~/.claude elsewhere); a loop fails here.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    search(fd, depth, budget, found);
  }
  return found;
}

}  // namespace kelo
