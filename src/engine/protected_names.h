#pragma once

#include <span>
#include <string_view>

namespace kelo {

/// The canonical names of the processes that belong to the system or to Kelo itself: never
/// slowed or paused by a rule, never offered for the watch list.
std::span<const std::string_view> protected_names();

/// Whether the canonical app name `name` is one of `protected_names()`.
bool is_protected_name(std::string_view name);

}  // namespace kelo
