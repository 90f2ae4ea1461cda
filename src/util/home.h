#pragma once

#include <filesystem>
#include <optional>

namespace kelo {

/// The user's home folder: `HOME` when it is set and not empty, else the password database's
/// entry for the current user; absent when neither gives one.
std::optional<std::filesystem::path> home_folder();

}  // namespace kelo
