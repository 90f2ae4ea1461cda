/*
 * Cuts and checks UTF-8 text byte by byte, without decoding code points. The two functions work
 * independently: the prefix cut accepts malformed text, while the check stops at the first byte
 * that breaks the rules.
 */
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
    // This test comes before the count, so the cut falls where the first unwanted character
    // starts: "aéb" with 2 characters stops at i = 3 and keeps the two bytes of "é".
    if (seen == characters) {
      return std::string(text.substr(0, i));
    }
    ++seen;
  }
  return std::string(text);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // The range the second byte must fall in excludes overlong forms, surrogates and code
    // points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // `i` is below the size here, so the subtraction cannot wrap. A lead byte E2 with one byte
    // after it leaves 2, less than 3.
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      const unsigned char from = k == 1 ? low : 0x80;
      const unsigned char to = k == 1 ? high : 0xBF;
      if (byte < from || byte > to) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace kelo
