// safety.json, read with repeated keys refused as the settings store reads it.

#include "core/settings_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto safety =
      kelo::parse_json(kelo::fuzz::input_text(data, size), kelo::DuplicateKeys::reject)
          .and_then(kelo::safety_from_json);
  if (safety && safety->battery_floor > 80) {
    std::abort();  // the floor is capped on reading
  }
  return 0;
}
