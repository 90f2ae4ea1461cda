#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelo {

/// The text of a small kernel attribute file (sysfs, procfs), trimmed of surrounding white
/// space. Absent when the file is missing, is not a regular file or cannot be read. Reads at
/// most a few kilobytes and never blocks, so a strange file in a fake tree cannot stall us.
std::optional<std::string> read_attribute(const std::filesystem::path& path);

/// An attribute parsed as a floating-point number. Absent when the file is unreadable, its
/// text is not a number as a whole, or the number is not finite.
std::optional<double> read_number(const std::filesystem::path& path);

/// `read_attribute` of the entry `name` of the open folder `directory`.
std::optional<std::string> read_attribute_at(int directory, const char* name);

/// `read_number` of the entry `name` of the open folder `directory`.
std::optional<double> read_number_at(int directory, const char* name);

/// A whole text parsed as a finite floating-point number (no sign or space tricks: the
/// number as the kernel writes it).
std::optional<double> parse_number(std::string_view text);

}  // namespace kelo
