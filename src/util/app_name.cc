#include "util/app_name.h"

#include <algorithm>

namespace kelo {

std::string canonical_app_name(std::string_view text) {
  const auto slash = text.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
  // ASCII lower case only: names are compared byte for byte with process names.
  std::ranges::transform(name, name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (name.ends_with(".exe")) {
    name.resize(name.size() - 4);
  }
  return name;
}

}  // namespace kelo
