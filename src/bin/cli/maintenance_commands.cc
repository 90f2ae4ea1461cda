#include <chrono>
#include <cstdio>
#include <string>

#include "bin/cli/cli.h"
#include "platform/linux/watchdog.h"
#include "util/files.h"

namespace kelo::cli {

namespace {

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

Result<int> install(const std::filesystem::path& folder) {
  if (auto installed = install_watchdog(); !installed) {
    return fail(installed.error());
  }
  // The marker tells the app that the watchdog was installed once, so it does not put back
  // units the user removes later.
  if (auto marked = atomic_write(folder / "installed", std::to_string(unix_seconds())); !marked) {
    return fail(marked.error());
  }
  print("Watchdog installed.\n");
  return 0;
}

}  // namespace kelo::cli
