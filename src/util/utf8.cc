#include "util/utf8.h"

namespace kelo {

std::string utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((byte & 0xC0) == 0x80 && i > 0) {
      continue;
    }
    if (seen == characters) {
      return std::string(text.substr(0, i));
    }
    ++seen;
  }
  return std::string(text);
}

}  // namespace kelo
