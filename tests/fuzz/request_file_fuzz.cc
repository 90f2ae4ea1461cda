// A request file in the channel's requests folder, as the engine loop collects it.

#include <cstdlib>
#include <ctime>

#include "fuzz_support.h"
#include "ipc/channel_files.h"
#include "ipc/request_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = kelo::fuzz::scratch_folder() / "channel";
  kelo::fuzz::put_file(kelo::requests_folder(folder) / "1700000000000000000-42.json",
                       kelo::fuzz::input_text(data, size));
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto requests = kelo::collect_requests(folder, now);
  // A file within the size limit is taken exactly once, read or not.
  if (requests.size() > 1 ||
      std::filesystem::exists(kelo::requests_folder(folder) / "1700000000000000000-42.json")) {
    std::abort();
  }
  return 0;
}
