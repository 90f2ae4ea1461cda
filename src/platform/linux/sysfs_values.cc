#include "platform/linux/sysfs_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "util/files.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kelo {

namespace {

using AttributeBuffer = std::array<char, kAttributeLimit>;

/// The attribute's text, untrimmed, in `buffer`. The readings run on every tick: a buffer on
/// the stack and a name relative to an open folder spare the heap and the path walk.
std::optional<std::string_view> read_into(int directory, const char* name,
                                          AttributeBuffer& buffer) {
  const UniqueFd fd = open_attribute_at(directory, name);
  if (!fd) {
    return std::nullopt;
  }
  const auto filled = read_at_offset(fd.get(), buffer, 0, ShortRead::read_on);
  if (!filled) {
    return std::nullopt;
  }
  return std::string_view(buffer.data(), *filled);
}

}  // namespace

UniqueFd open_attribute_at(int directory, const char* name) {
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return {};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  return fd;
}

std::optional<std::string> read_attribute_at(int directory, const char* name) {
  AttributeBuffer buffer;
  auto text = read_into(directory, name, buffer);
  if (!text) {
    return std::nullopt;
  }
  return std::string(trim(*text));
}

std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  return read_attribute_at(AT_FDCWD, path.c_str());
}

std::optional<double> parse_number(std::string_view text) {
  text = trim(text);
  if (text.empty()) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> read_number_at(int directory, const char* name) {
  AttributeBuffer buffer;
  auto text = read_into(directory, name, buffer);
  if (!text) {
    return std::nullopt;
  }
  return parse_number(*text);
}

std::optional<double> read_number(const std::filesystem::path& path) {
  return read_number_at(AT_FDCWD, path.c_str());
}

}  // namespace kelo
