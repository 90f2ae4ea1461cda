// stats.json: the history of lid-closed sessions.

#include <cstdlib>

#include "engine/sessions.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = kelo::fuzz::scratch_folder();
  kelo::fuzz::put_file(folder / "stats.json", kelo::fuzz::input_text(data, size));
  kelo::Stats stats(folder);
  stats.load();
  for (const auto& record : stats.records()) {
    (void)kelo::history_line(record, 1'700'000'000);
    // A record read from the file must survive the next save.
    const auto again = kelo::session_record_from_json(kelo::session_record_to_json(record));
    if (!again || *again != record) {
      std::abort();
    }
  }
  return 0;
}
