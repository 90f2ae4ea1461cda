// touched.json: the journal of slowed and paused apps that the restore reads after a crash.

#include "engine/journal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = kelo::fuzz::scratch_folder();
  std::filesystem::remove(folder / "restore.json");
  kelo::fuzz::put_file(folder / "touched.json", kelo::fuzz::input_text(data, size));
  (void)kelo::load_touched(folder);
  (void)kelo::describe_pending(folder);
  return 0;
}
