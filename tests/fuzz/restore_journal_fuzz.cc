// restore.json: the journal of power settings to put back.

#include "engine/journal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = kelo::fuzz::scratch_folder();
  std::filesystem::remove(folder / "touched.json");
  kelo::fuzz::put_file(folder / "restore.json", kelo::fuzz::input_text(data, size));
  (void)kelo::load_restore(folder);
  (void)kelo::describe_pending(folder);
  return 0;
}
