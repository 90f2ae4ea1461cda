// Cost of the heartbeat the app writes on every tick, against the same line written through a
// new temporary file each time, unflushed, and flushed to disk before its rename (how every
// other file of Kelo is written). Run it on the disk the Kelo
// folder lives on: on tmpfs a flush costs nothing. The folder is a fresh one in $TMPDIR (or
// /tmp), or in the folder named by KELO_BENCH_DIR.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ipc/heartbeat.h"
#include "util/files.h"

namespace {

std::filesystem::path bench_folder() {
  const char* chosen = std::getenv("KELO_BENCH_DIR");
  const std::filesystem::path parent =
      chosen != nullptr ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
  std::string pattern = (parent / "kelo-heartbeat-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void BM_WriteHeartbeat(benchmark::State& state) {
  const std::filesystem::path folder = bench_folder();
  std::uint64_t now = 1'800'000'000;
  kelo::HeartbeatWriter writer(folder, ::getpid(), 12345);
  for (auto _ : state) {
    if (!writer.write(++now)) {
      state.SkipWithError("the heartbeat could not be written");
      break;
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteHeartbeat)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// The same line through a new temporary file every time, without a flush.
void BM_UnflushedWrite(benchmark::State& state) {
  const std::filesystem::path folder = bench_folder();
  std::uint64_t now = 1'800'000'000;
  for (auto _ : state) {
    if (!kelo::write_heartbeat(folder, ++now, ::getpid(), 12345)) {
      state.SkipWithError("the file could not be written");
      break;
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_UnflushedWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// The reference: the same line through the atomic write that flushes to disk.
void BM_FlushedWrite(benchmark::State& state) {
  const std::filesystem::path folder = bench_folder();
  std::uint64_t now = 1'800'000'000;
  for (auto _ : state) {
    const std::string line = std::to_string(++now) + " " + std::to_string(::getpid()) + " 12345";
    if (!kelo::atomic_write(folder / "alive", line, kelo::Durability::flushed)) {
      state.SkipWithError("the file could not be written");
      break;
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FlushedWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// Console output as usual, and each benchmark's real time per iteration kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto heartbeat = reporter.times.find("BM_WriteHeartbeat/real_time");
  if (heartbeat == reporter.times.end()) {
    return 0;
  }
  for (const char* reference : {"BM_UnflushedWrite", "BM_FlushedWrite"}) {
    const auto found = reporter.times.find(std::string(reference) + "/real_time");
    if (found != reporter.times.end() && found->second > 0) {
      std::printf("BM_WriteHeartbeat / %s: %.3f (real time)\n", reference,
                  heartbeat->second / found->second);
    }
  }
  return 0;
}
