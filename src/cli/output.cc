/*
 * Writes text to standard output and standard error by byte count, so embedded null bytes survive,
 * and quotes words through the JSON library's escaping.
 */
#include "cli/output.h"

#include <cstdio>
#include <string>

#include "util/json.h"

namespace kelo::cli {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string quoted_text(std::string_view word) {
  return Json(word).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void print_error(std::string_view message) {
  std::string line = "kelo: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kelo::cli
