#pragma once

#include <string>

namespace kelo {

/// A message for the person: shown as a desktop notification and sent as a phone alert.
struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

}  // namespace kelo
