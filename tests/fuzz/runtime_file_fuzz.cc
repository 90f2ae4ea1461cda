// runtime.json: the holds kelo-app loads at start.

#include <cstdlib>

#include "engine/holds.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = kelo::fuzz::scratch_folder();
  kelo::fuzz::put_file(kelo::runtime_path(folder), kelo::fuzz::input_text(data, size));
  // Owners whose pid is even run with start time 4242; the others are gone.
  kelo::HoldList holds(
      folder,
      [](pid_t pid) -> std::optional<std::uint64_t> {
        return pid % 2 == 0 ? std::optional<std::uint64_t>(4242) : std::nullopt;
      },
      1000);
  holds.load(1'700'000'000);
  // The holds that survived must come back whole from the file form Kelo writes.
  const auto again = kelo::runtime_from_json(kelo::runtime_to_json(holds.holds()));
  if (!again || *again != holds.holds()) {
    std::abort();
  }
  return 0;
}
