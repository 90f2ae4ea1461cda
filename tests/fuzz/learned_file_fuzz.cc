// learned.json: the learned power draw.

#include <cstdlib>

#include "engine/energy.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = kelo::fuzz::scratch_folder();
  kelo::fuzz::put_file(folder / "learned.json", kelo::fuzz::input_text(data, size));
  const auto model = kelo::EnergyModel::load(folder);
  for (const auto watts : {model.open_watts(), model.closed_watts()}) {
    // The range test is negated as a whole so that NaN, for which both comparisons are false,
    // aborts too. An absent figure passes.
    if (watts && !(*watts > 0 && *watts < 200)) {
      std::abort();  // only values in (0, 200) count
    }
  }
  return 0;
}
