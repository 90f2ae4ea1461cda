// config.json as kelo-app reads it at start and on every outside edit.

#include <cstdlib>

#include "core/settings_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto settings = kelo::parse_settings(kelo::fuzz::input_text(data, size));
  if (settings) {
    // What Kelo writes back must read as the same settings, or a save changes them.
    const auto again = kelo::parse_settings(kelo::json_text(kelo::settings_to_json(*settings)));
    if (!again || *again != *settings) {
      std::abort();
    }
  }
  return 0;
}
