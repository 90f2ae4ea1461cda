#include "util/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target, pid_t pid) {
  fs::path temp = target;
  temp.replace_extension("tmp" + std::to_string(pid));
  return temp;
}

[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error::from_errno("write failed"));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

namespace {

[[nodiscard]] Result<void> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return fail(Error::from_errno("fsync failed"));
    }
  }
  return {};
}

/// Puts the finished temporary file `temp` in the place of `target`, both relative to
/// `directory`. Replacing an existing file by rename makes ext4 start writing the new file to
/// the disk at once (its guard for programs that never flush); for an unflushed file rewritten
/// every few seconds that would wake a laptop's disk each time. Swapping the two names and
/// removing the old file instead leaves the write to the kernel's usual schedule, and readers
/// still always find a whole file under the name. 0, or the errno of the failure.
int replace_entry(int directory, const char* temp, const char* target, Durability durability) {
  if (durability == Durability::unflushed &&
      ::renameat2(directory, temp, directory, target, RENAME_EXCHANGE) == 0) {
    if (::unlinkat(directory, temp, 0) == 0) {
      return 0;
    }
    // `target` was something that cannot be removed as a file (a folder): swap back and
    // report what a rename over it reports.
    const int error = errno == EISDIR || errno == EPERM ? EISDIR : errno;
    ::renameat2(directory, temp, directory, target, RENAME_EXCHANGE);
    return error;
  }
  // No file to swap with yet, or a file system that cannot swap: a plain rename.
  return ::renameat(directory, temp, directory, target) == 0 ? 0 : errno;
}

}  // namespace

[[nodiscard]] Result<void> atomic_write_via(const fs::path& target, const fs::path& temp,
                                            std::string_view bytes,
                                            std::optional<mode_t> exact_mode,
                                            Durability durability) {
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     exact_mode.value_or(0666)));
  if (!fd) {
    return fail(Error::from_errno(fmt::format("Can't create {}", temp.string())));
  }
  auto written = [&]() -> Result<void> {
    // A leftover temporary file of an earlier writer with the same pid may carry other bits.
    if (exact_mode && ::fchmod(fd.get(), *exact_mode) != 0) {
      return fail(Error::from_errno("chmod failed"));
    }
    if (auto result = write_all(fd.get(), bytes); !result || durability == Durability::unflushed) {
      return result;
    }
    return sync_file(fd.get());
  }();
  if (written && ::close(fd.release()) != 0) {
    written = fail(Error::from_errno("close failed"));
  }
  if (written) {
    if (const int error = replace_entry(AT_FDCWD, temp.c_str(), target.c_str(), durability)) {
      written = fail(Error::from_errno(fmt::format("Can't replace {}", target.string()), error));
    }
  }
  if (!written) {
    ::unlink(temp.c_str());
  }
  return written;
}

[[nodiscard]] Result<void> atomic_write(const fs::path& target, std::string_view bytes,
                                        Durability durability) {
  return atomic_write_via(target, atomic_temp_path(target, ::getpid()), bytes, std::nullopt,
                          durability);
}

[[nodiscard]] Result<void> atomic_write(const fs::path& target, std::string_view bytes,
                                        mode_t mode) {
  return atomic_write_via(target, atomic_temp_path(target, ::getpid()), bytes, mode);
}

[[nodiscard]] Result<void> atomic_write_at(int directory, std::string_view name,
                                           std::string_view bytes, Durability durability,
                                           std::optional<mode_t> exact_mode) {
  const std::string target(name);
  const std::string temp = atomic_temp_path(target, ::getpid()).string();
  UniqueFd fd(::openat(directory, temp.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       exact_mode.value_or(0666)));
  if (!fd) {
    return fail(Error::from_errno(fmt::format("Can't create {}", temp)));
  }
  Result<void> written;
  // A leftover temporary file of an earlier writer with the same pid may carry other bits.
  if (exact_mode && ::fchmod(fd.get(), *exact_mode) != 0) {
    written = fail(Error::from_errno("chmod failed"));
  }
  if (written) {
    written = write_all(fd.get(), bytes);
  }
  if (written && durability == Durability::flushed) {
    written = sync_file(fd.get());
  }
  if (written && ::close(fd.release()) != 0) {
    written = fail(Error::from_errno("close failed"));
  }
  if (written) {
    if (const int error = replace_entry(directory, temp.c_str(), target.c_str(), durability)) {
      written = fail(Error::from_errno(fmt::format("Can't replace {}", target), error));
    }
  }
  if (!written) {
    ::unlinkat(directory, temp.c_str(), 0);
  }
  return written;
}

[[nodiscard]] Result<void> write_in_place(int directory, const char* name, std::string_view bytes,
                                          mode_t mode, int extra_flags) {
  UniqueFd fd(
      ::openat(directory, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, mode));
  if (!fd) {
    return fail(std::strerror(errno));
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  if (::close(fd.release()) != 0) {
    return fail(std::strerror(errno));
  }
  return {};
}

std::optional<std::string> read_file(const fs::path& path, std::optional<std::size_t> limit) {
  // O_NONBLOCK changes nothing for a regular file; for a FIFO it makes the open return at once.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return read_all(fd.get(), limit);
}

std::optional<std::string> read_all(int fd, std::optional<std::size_t> limit) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer, static_cast<size_t>(got));
    if (limit && content.size() > *limit) {
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> read_at_offset(int fd, std::span<char> buffer, std::size_t offset,
                                          ShortRead short_read) {
  std::size_t length = 0;
  while (length < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + length, buffer.size() - length,
                                static_cast<off_t>(offset + length));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
    if (short_read == ShortRead::is_the_end) {
      break;
    }
  }
  return length;
}

std::optional<std::string_view> read_from_start(int fd, std::string& buffer, ShortRead short_read) {
  constexpr std::size_t kFirstBufferBytes = 4096;
  if (buffer.empty()) {
    buffer.resize(kFirstBufferBytes);
  }
  std::size_t length = 0;
  for (;;) {
    const std::span<char> room = std::span(buffer).subspan(length);
    const auto got = read_at_offset(fd, room, length, short_read);
    if (!got) {
      return std::nullopt;
    }
    length += *got;
    if (*got < room.size()) {
      return std::string_view(buffer.data(), length);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::int64_t> modification_time_ns(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

[[nodiscard]] Result<void> make_private_folder(const std::filesystem::path& folder,
                                               MissingParents parents) {
  // Mostly the folder is there and private already: one lstat tells, before any making.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
      status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700) {
    return {};
  }
  std::error_code error;
  if (parents == MissingParents::create) {
    std::filesystem::create_directories(folder, error);
  } else if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::system_category());
  }
  if (error) {
    return fail("couldn't create " + folder.string() + ": " + error.message());
  }
  if (::lstat(folder.c_str(), &status) != 0) {
    return fail("couldn't read " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail(folder.string() + " is not a folder of this user's own");
  }
  if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail("couldn't make " + folder.string() + " private: " + std::strerror(errno));
  }
  return {};
}

[[nodiscard]] Result<UniqueFd> open_private_folder(const fs::path& folder, MissingFolder missing) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Mostly the folder is there: it is made, and opened again, only when the first open fails.
  UniqueFd fd(::open(folder.c_str(), kFlags));
  if (!fd && missing == MissingFolder::create) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    // mkdir never follows a symbolic link in the last place: one there gives EEXIST.
    if (error || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
      return fail(error ? "couldn't create " + folder.string() + ": " + error.message()
                        : Error::from_errno("couldn't create " + folder.string()).message);
    }
    fd = UniqueFd(::open(folder.c_str(), kFlags));
  }
  if (!fd) {
    // With O_DIRECTORY a symbolic link gives ENOTDIR as well as ELOOP: lstat tells them apart.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat link {};
      const bool is_link = ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
      return fail(folder.string() +
                  (is_link ? " is a symbolic link, not a folder" : " is not a folder"));
    }
    return fail(Error::from_errno("couldn't open " + folder.string()));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return fail(Error::from_errno("couldn't read " + folder.string()));
  }
  if (status.st_uid != ::geteuid()) {
    return fail(folder.string() + " belongs to another user");
  }
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(Error::from_errno("couldn't make " + folder.string() + " private"));
  }
  return fd;
}

}  // namespace kelo
