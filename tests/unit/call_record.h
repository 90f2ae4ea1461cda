#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::testing {

/// The calls a fake received, one line each (such as "suspend_now" or
/// "take_keep_awake_lock Codex is working"), and questions about them.
struct CallRecord {
  std::vector<std::string> calls;

  /// How often a call whose line starts with `prefix` was made.
  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        calls, [&](const std::string& call) { return call.starts_with(prefix); }));
  }
  bool called(std::string_view prefix) const { return count(prefix) > 0; }
  /// The last call starting with `prefix`, or "" when there was none.
  std::string last(std::string_view prefix) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->starts_with(prefix)) {
        return *it;
      }
    }
    return "";
  }
};

}  // namespace kelo::testing
