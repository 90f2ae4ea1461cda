// kelo-make-data: writes, at build time, the files an installed Kelo puts where the desktop and
// the shells look for them, each drawn from the tables and shapes the programs themselves use,
// so that none of them can drift from the programs: the application icon (SVG, and PNG at one
// size), the manual pages and the shell completions.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completions.h"
#include "manual.h"
#include "ui/icon.h"
#include "ui/png.h"
#include "util/files.h"
#include "util/result.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kelo-make-data icon-svg <file>\n"
    "       kelo-make-data icon-png <pixels> <file>\n"
    "       kelo-make-data man <template> <version> <date> <file>\n"
    "       kelo-make-data completion bash|zsh|fish <file>\n";

std::optional<int> parse_size(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > 1024) {
    return std::nullopt;
  }
  return value;
}

/// The bytes the words ask for; absent when they ask for nothing this program makes.
[[nodiscard]] kelo::Result<std::string> contents(const std::vector<std::string_view>& words) {
  if (words.size() == 2 && words[0] == "icon-svg") {
    return kelo::app_icon_svg();
  }
  if (words.size() == 3 && words[0] == "icon-png") {
    const auto size = parse_size(words[1]);
    if (!size) {
      return kelo::fail(fmt::format("icon size {} is not a number of pixels", words[1]));
    }
    return kelo::encode_png(kelo::draw_app_icon(*size));
  }
  if (words.size() == 5 && words[0] == "man") {
    const auto template_text = kelo::read_file(std::filesystem::path(words[1]));
    if (!template_text) {
      return kelo::fail(fmt::format("cannot read the template {}", words[1]));
    }
    return kelo::manual_page(*template_text, words[2], words[3]);
  }
  if (words.size() == 3 && words[0] == "completion") {
    return kelo::completion_script(words[1]);
  }
  return kelo::fail(std::string(kUsage));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto bytes = contents(words);
  if (!bytes) {
    std::fprintf(stderr, "kelo-make-data: %s\n", bytes.error().message.c_str());
    return 2;
  }
  const std::filesystem::path target(words.back());
  if (auto written = kelo::atomic_write(target, *bytes); !written) {
    std::fprintf(stderr, "kelo-make-data: %s: %s\n", target.c_str(),
                 written.error().message.c_str());
    return 1;
  }
  return 0;
}
