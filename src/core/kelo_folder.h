#pragma once

#include <filesystem>

namespace kelo {

/// The per-user folder that holds every Kelo file: `$XDG_CONFIG_HOME/kelo` when that variable
/// is an absolute path, else `$HOME/.config/kelo` ("./.config/kelo" without `HOME`). Every
/// lookup creates it with its parents and sets its mode to 0700; failures are left to the file
/// operations that follow, which report their own errors.
std::filesystem::path kelo_folder();

/// The path alone, without creating anything (for readers that must not leave folders behind).
std::filesystem::path kelo_folder_path();

}  // namespace kelo
