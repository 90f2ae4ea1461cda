#include "app/app_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/kelo_folder.h"

namespace kelo {

namespace {

/// Why `app.lock` could not be opened, in words: the kernel's text for the ordinary failures,
/// the kind of thing found for the ones that only say which flag refused it.
std::string open_failure(const std::filesystem::path& path, int error) {
  struct stat found {};
  if (error == ELOOP && ::lstat(path.c_str(), &found) == 0 && S_ISLNK(found.st_mode)) {
    return "it is a symbolic link";
  }
  if (error == EISDIR) {
    return "it is a folder";
  }
  // A FIFO without a reader, or a socket.
  if (error == ENXIO) {
    return "it is not a regular file";
  }
  return std::strerror(error);
}

}  // namespace

[[nodiscard]] Result<std::optional<UniqueFd>> take_app_lock(
    const std::filesystem::path& kelo_folder) {
  const std::filesystem::path path = kelo_folder / kAppLockFile;
  auto refused = [&path](const std::string& reason) {
    return fail(Error::format("can't take the single-instance lock {}: {}", path.string(), reason));
  };
  // O_NONBLOCK keeps a FIFO from holding the start up for ever; on a regular file it changes
  // nothing, and the file is never read or written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) {
    return refused(open_failure(path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return refused(std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return refused("it is not a regular file");
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::optional<UniqueFd>();
    }
    return refused(std::strerror(errno));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace kelo
