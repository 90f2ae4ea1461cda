#include "util/foreign_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/files.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

std::unexpected<ForeignReadError> read_failure(ForeignReadFailure failure, Error error) {
  return std::unexpected<ForeignReadError>(ForeignReadError{failure, std::move(error)});
}

}  // namespace

[[nodiscard]] std::expected<std::optional<ForeignFile>, ForeignReadError> read_foreign_file(
    const fs::path& path) {
  // Looking the path up before opening it tells a path that leads nowhere (a missing or
  // closed folder on the way) apart from a file that is there but cannot be read.
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0) {
    if (errno == ENOENT) {
      return std::optional<ForeignFile>();
    }
    return read_failure(ForeignReadFailure::unreachable, Error::from_errno(path.string()));
  }
  // O_NONBLOCK changes nothing for a regular file; for a FIFO it makes the open return at once,
  // and the type check below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) {
      return std::optional<ForeignFile>();  // removed since the look-up
    }
    return read_failure(ForeignReadFailure::unreadable, Error::from_errno(path.string()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return read_failure(ForeignReadFailure::unreadable, Error::from_errno(path.string()));
  }
  if (!S_ISREG(info.st_mode)) {
    return read_failure(ForeignReadFailure::unreadable,
                        Error::format("{} isn't a regular file", path.string()));
  }
  auto text = read_all(fd.get());
  if (!text) {
    return read_failure(ForeignReadFailure::unreadable, Error::from_errno(path.string()));
  }
  return std::optional<ForeignFile>(
      ForeignFile{.text = std::move(*text), .mode = static_cast<mode_t>(info.st_mode & 07777)});
}

fs::path foreign_write_target(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    if (fs::path resolved = fs::canonical(path, error); !error) {
      return resolved;
    }
  }
  return path;
}

fs::path foreign_temp_path(const fs::path& file, pid_t pid) {
  fs::path temp = file;
  temp.replace_extension("kelo-tmp" + std::to_string(pid));
  return temp;
}

[[nodiscard]] Result<void> replace_foreign_file(const fs::path& file, std::string_view bytes,
                                                std::optional<mode_t> mode) {
  if (struct stat info{}; !mode && ::stat(file.c_str(), &info) == 0) {
    mode = static_cast<mode_t>(info.st_mode & 07777);
  }
  return atomic_write_via(file, foreign_temp_path(file, ::getpid()), bytes, mode);
}

[[nodiscard]] Result<void> write_foreign_file(const fs::path& path, std::string_view bytes) {
  return replace_foreign_file(foreign_write_target(path), bytes);
}

}  // namespace kelo
