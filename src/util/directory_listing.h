#pragma once

#include <dirent.h>

#include <memory>

namespace kelo {

/// Closes a directory stream, and the descriptor under it, exactly once.
struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

/// Owns one open directory stream. Move-only.
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

/// A listing of the folder open as `fd`, which it takes over: the descriptor is closed also
/// when no listing can be made of it. None then.
DirectoryHandle list_folder(int fd);

/// A listing of the folder `name` relative to the open folder `directory` (`AT_FDCWD` for a
/// path), opened with `O_RDONLY | O_DIRECTORY | O_CLOEXEC` and `extra_flags` (`O_NOFOLLOW`
/// where a symbolic link could redirect the listing). None when it cannot be opened.
DirectoryHandle open_listing(int directory, const char* name, int extra_flags = 0);

}  // namespace kelo
