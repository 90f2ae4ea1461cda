#include "cli/output.h"

#include <cstdio>
#include <string>

namespace kelo::cli {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_error(std::string_view message) {
  std::string line = "kelo: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kelo::cli
