/*
 * Turns a folder's descriptor into an owned stream; a failed `openat` arrives as -1 and gives
 * none.
 */
#include "util/directory_listing.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelo {

DirectoryHandle list_folder(int fd) {
  if (fd < 0) {
    return nullptr;
  }
  DirectoryHandle listing(::fdopendir(fd));
  // `fdopendir` takes over the descriptor only when it succeeds.
  if (!listing) {
    ::close(fd);
  }
  return listing;
}

DirectoryHandle open_listing(int directory, const char* name, int extra_flags) {
  return list_folder(::openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
}

}  // namespace kelo
