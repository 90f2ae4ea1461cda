/*
 * Reads small kernel attribute files as text and turns such text into numbers. `read_attribute`
 * gets its descriptor from `open_attribute_file_at`, which refuses anything but a regular file;
 * `parse_number` works on text alone and accepts it whole or not at all.
 */
#include "platform/linux/sysfs_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>

#include "util/files.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kelo {

AttributeFile open_attribute_file_at(int directory, const char* name) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below could refuse it.
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return {.fd = {}, .missing = errno == ENOENT};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  return {.fd = std::move(fd), .missing = false};
}

std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  const UniqueFd fd = open_attribute_file_at(AT_FDCWD, path.c_str()).fd;
  if (!fd) {
    return std::nullopt;
  }
  std::array<char, kAttributeLimit> buffer;
  const auto filled = read_at_offset(fd.get(), buffer, 0, ShortRead::read_on);
  if (!filled) {
    return std::nullopt;
  }
  return std::string(trim(std::string_view(buffer.data(), *filled)));
}

std::optional<double> parse_number(std::string_view text) {
  text = trim(text);
  if (text.empty()) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12 mV" stops short of the end and is refused; `from_chars` also reads "inf" and "nan", which
  // the last test drops.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kelo
