#include "app/app_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "core/kelo_folder.h"

namespace kelo {

std::optional<UniqueFd> take_app_lock(const std::filesystem::path& kelo_folder) {
  const std::filesystem::path path = kelo_folder / kAppLockFile;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  return fd;
}

}  // namespace kelo
