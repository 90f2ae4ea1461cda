// Cost of one request through the files of the channel: the tool writes and renames its
// request, the serving side collects it, answers, and the tool polls the reply. The serving
// side looks at the folder every N milliseconds (the app's loop waits at most 250 ms); its
// handler only echoes, so this measures the channel, not the engine. Each request is sent right
// after the previous reply, that is just after a pass, so with 250 ms it shows the worst case.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ipc/heartbeat.h"
#include "ipc/request_client.h"
#include "ipc/request_folder.h"

namespace {

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void BM_RequestRoundTrip(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  const auto interval = std::chrono::milliseconds(state.range(0));
  std::atomic<bool> done = false;
  (void)kelo::write_heartbeat(folder, unix_seconds(), 1, 1);
  std::thread server([&] {
    auto last_beat = std::chrono::steady_clock::now();
    while (!done) {
      if (std::chrono::steady_clock::now() - last_beat > std::chrono::seconds(1)) {
        (void)kelo::write_heartbeat(folder, unix_seconds(), 1, 1);
        last_beat = std::chrono::steady_clock::now();
      }
      kelo::serve_requests(folder, unix_seconds(), [](std::string_view, const kelo::Json&) {
        return kelo::Json{{"ok", true}};
      });
      std::this_thread::sleep_for(interval);
    }
  });
  for (auto _ : state) {
    auto reply =
        kelo::send_request(folder, "status", kelo::Json::object(), std::chrono::seconds(5));
    if (!reply) {
      state.SkipWithError(reply.error().message.c_str());
      break;
    }
  }
  done = true;
  server.join();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RequestRoundTrip)->Arg(1)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
