// A /proc/<pid>/stat line, whose command name the process itself chooses.

#include "fuzz_support.h"
#include "util/process_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelo::parse_process_stat(kelo::fuzz::input_text(data, size));
  return 0;
}
