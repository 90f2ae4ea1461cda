#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/unique_fd.h"

namespace kelo {

/// Kernel attributes are at most a page long; we read at most this much of one.
inline constexpr std::size_t kAttributeLimit = 8192;

/// An attribute file as opened, or why there is none.
struct AttributeFile {
  UniqueFd fd;
  /// There is no entry of that name. Another failure (no descriptor left, say) may pass later.
  bool missing = false;
};

/// The entry `name` of the open folder `directory` opened to read as an attribute, without
/// blocking; no descriptor when it is missing or not a regular file.
AttributeFile open_attribute_file_at(int directory, const char* name);

/// The text of a small kernel attribute file (sysfs, procfs), trimmed of surrounding white
/// space. Absent when the file is missing, is not a regular file or cannot be read. Reads at
/// most a few kilobytes and never blocks, so a strange file in a fake tree cannot stall us.
std::optional<std::string> read_attribute(const std::filesystem::path& path);

/// A whole text parsed as a finite floating-point number (no sign or space tricks: the
/// number as the kernel writes it).
std::optional<double> parse_number(std::string_view text);

}  // namespace kelo
