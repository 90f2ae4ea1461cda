// remote.json: the paired phone's key and relay.

#include <cstdlib>

#include "fuzz_support.h"
#include "remote/remote_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = kelo::parse_remote_record(kelo::fuzz::input_text(data, size));
  if (kelo::parse_remote_record(kelo::remote_record_text(record)) != record) {
    std::abort();  // a save must not change the pairing
  }
  return 0;
}
