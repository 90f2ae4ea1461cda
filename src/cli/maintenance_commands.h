#pragma once

#include <filesystem>

#include "util/result.h"

namespace kelo::cli {

/// `kelo install`: the watchdog units, then the `installed` marker.
[[nodiscard]] Result<int> install(const std::filesystem::path& folder);
/// `kelo doctor`: the health check, readable without the app.
[[nodiscard]] Result<int> doctor(const std::filesystem::path& folder);
/// `kelo rescue`: stops the app if it runs and puts every journalled change back.
[[nodiscard]] Result<int> rescue(const std::filesystem::path& folder);
/// `kelo uninstall`: what `rescue` does, then the watchdog units and the login item go.
[[nodiscard]] Result<int> uninstall_kelo(const std::filesystem::path& folder);

}  // namespace kelo::cli
