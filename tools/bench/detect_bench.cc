// Cost of one process snapshot plus one detection pass, the engine's work every two seconds,
// against the least any process scan can cost: opening and reading every /proc/<pid>/stat.
// Set up like a busy desktop: a few hundred extra processes, two agents, and an agent session
// folder of 20000 files.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ai/agent_detector.h"
#include "ai/process_snapshot.h"
#include "ai/session_folder.h"

extern char** environ;

namespace {

constexpr int kSleepers = 300;
constexpr int kSessionFiles = 20000;

/// Everything the benchmarks run against; removed again at the end.
class Machine {
 public:
  Machine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // HOME drives the session-folder search.
    ::setenv("HOME", root_.c_str(), 1);
    const auto sessions = root_ / ".claude/projects";
    for (int folder = 0; folder < 20; ++folder) {
      std::filesystem::create_directories(sessions / ("-work-project-" + std::to_string(folder)));
    }
    for (int i = 0; i < kSessionFiles - 20; ++i) {
      const auto path = sessions / ("-work-project-" + std::to_string(i % 20)) /
                        ("session-" + std::to_string(i) + ".jsonl");
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
      }
    }
    const auto claude = root_ / "bin/claude";
    const auto codex = root_ / "bin/codex";
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), claude);
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), codex);
    spawn(claude.string(), "claude");
    spawn(codex.string(), "codex");
    for (int i = 0; i < kSleepers; ++i) {
      spawn("/bin/sleep", "sleep");
    }
  }
  ~Machine() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : children_) {
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  void spawn(const std::string& program, const std::string& name) {
    std::string arg0 = name;
    std::string seconds = "3600";
    char* argv[] = {arg0.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) {
      children_.push_back(pid);
    }
  }

  std::filesystem::path root_;
  std::vector<pid_t> children_;
};

void BM_SnapshotAndDetect(benchmark::State& state) {
  kelo::ProcessScanner scanner;
  kelo::AgentDetector detector;
  kelo::Settings settings;
  settings.watched_apps = {{"blender", "Blender"}};
  std::uint64_t now = 1'800'000'000;
  std::size_t processes = 0;
  for (auto _ : state) {
    const kelo::ProcessSnapshot snapshot = scanner.scan();
    detector.detect(snapshot, settings, now += 2);
    processes = snapshot.size();
    benchmark::DoNotOptimize(detector.activities().data());
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["agents"] = static_cast<double>(detector.activities().size());
}
BENCHMARK(BM_SnapshotAndDetect)->Unit(benchmark::kMillisecond);

/// The scan as the engine takes it every two seconds: one scanner kept from scan to scan.
void BM_ProcessScanner(benchmark::State& state) {
  kelo::ProcessScanner scanner;
  std::size_t processes = 0;
  for (auto _ : state) {
    const kelo::ProcessSnapshot snapshot = scanner.scan();
    processes = snapshot.size();
    benchmark::DoNotOptimize(snapshot.data());
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ProcessScanner)->Unit(benchmark::kMillisecond);

/// A snapshot taken from nothing, as a one-off caller takes it.
void BM_SnapshotOnly(benchmark::State& state) {
  for (auto _ : state) {
    const kelo::ProcessSnapshot snapshot = kelo::take_process_snapshot();
    benchmark::DoNotOptimize(snapshot.data());
  }
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);

/// The part of a pass spent on the session folder of a running agent.
void BM_SessionFolderSearch(benchmark::State& state) {
  const auto folder = std::filesystem::path(std::getenv("HOME")) / ".claude/projects";
  std::size_t entries = 0;
  for (auto _ : state) {
    const kelo::FolderSearch found = kelo::newest_modification(folder);
    entries = found.entries_seen;
    benchmark::DoNotOptimize(found.newest);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SessionFolderSearch)->Unit(benchmark::kMillisecond);

/// The floor: list /proc and read each stat file, nothing else.
void BM_ReadEveryStat(benchmark::State& state) {
  char buffer[4096];
  std::size_t processes = 0;
  for (auto _ : state) {
    processes = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
        continue;
      }
      char path[300];
      std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
      ::close(fd);
      ++processes;
    }
    ::closedir(proc);
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ReadEveryStat)->Unit(benchmark::kMillisecond);

/// Console output as usual, and each benchmark's time per iteration kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // With repetitions the fastest counts: the machine is shared, and other work only
        // ever adds time.
        const std::pair<double, double> time{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        const auto [slot, added] = times.emplace(run.run_name.function_name, time);
        if (!added) {
          slot->second = {std::min(slot->second.first, time.first),
                          std::min(slot->second.second, time.second)};
        }
      }
    }
  }
  /// Real and CPU time per iteration, the least of the repetitions.
  std::map<std::string, std::pair<double, double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Machine machine;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& times = reporter.times;
  const auto floor = times.find("BM_ReadEveryStat");
  if (floor != times.end() && floor->second.first > 0 && floor->second.second > 0) {
    for (const char* name : {"BM_SnapshotAndDetect", "BM_ProcessScanner", "BM_SnapshotOnly",
                             "BM_SessionFolderSearch"}) {
      if (const auto found = times.find(name); found != times.end()) {
        std::printf("%s / BM_ReadEveryStat: %.2f (real time), %.2f (CPU time)\n", name,
                    found->second.first / floor->second.first,
                    found->second.second / floor->second.second);
      }
    }
  }
  return 0;
}
