// The heartbeat file `alive` that every kelo command reads.

#include "fuzz_support.h"
#include "ipc/heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = kelo::fuzz::scratch_folder() / "heartbeat";
  kelo::fuzz::put_file(folder / "alive", kelo::fuzz::input_text(data, size));
  (void)kelo::read_heartbeat(folder);
  (void)kelo::heartbeat_fresh(folder, 1'700'000'000);
  return 0;
}
