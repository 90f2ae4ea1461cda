// Cost of one process snapshot plus one detection pass, the engine's work every two seconds,
// against the least any process scan can cost: opening and reading every /proc/<pid>/stat.
// Set up like a busy desktop: a few hundred extra processes, two agents, and an agent session
// folder of 20000 files. Also the session-folder check alone as a folder grows from 2000 to
// 20000 files: kept by events it should cost the same at both sizes, where a walk grows.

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
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ai/agent_detector.h"
#include "ai/process_snapshot.h"
#include "ai/session_folder.h"
#include "ai/session_folder_watch.h"
#include "util/unique_fd.h"

extern char** environ;

namespace {

constexpr int kSleepers = 300;
constexpr int kSessionFiles = 20000;
constexpr int kProjects = 20;

/// A session folder of `files` transcripts spread over `kProjects` project folders.
void fill_session_folder(const std::filesystem::path& sessions, int files) {
  for (int folder = 0; folder < kProjects; ++folder) {
    std::filesystem::create_directories(sessions / ("-work-project-" + std::to_string(folder)));
  }
  for (int i = 0; i < files - kProjects; ++i) {
    const auto path = sessions / ("-work-project-" + std::to_string(i % kProjects)) /
                      ("session-" + std::to_string(i) + ".jsonl");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

/// Everything the benchmarks run against; removed again at the end.
class Machine {
 public:
  Machine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // HOME drives the session-folder search.
    ::setenv("HOME", root_.c_str(), 1);
    fill_session_folder(root_ / ".claude/projects", kSessionFiles);
    for (int files : {2000, 20000}) {
      fill_session_folder(root_ / "sizes" / std::to_string(files), files);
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

/// The session folder of `files` entries and the transcript an agent appends to.
struct GrowingFolder {
  explicit GrowingFolder(std::int64_t files)
      : folder(std::filesystem::path(std::getenv("HOME")) / "sizes" / std::to_string(files)),
        transcript(::open((folder / "-work-project-7/session-7.jsonl").c_str(),
                          O_WRONLY | O_APPEND | O_CLOEXEC)) {}
  /// One line of a working agent's transcript.
  void append() const { benchmark::DoNotOptimize(::write(transcript.get(), "{}\n", 3)); }

  std::filesystem::path folder;
  kelo::UniqueFd transcript;
};

/// The session-folder check as a pass made it before events kept the answer: a full walk.
void BM_SessionFolderWalk(benchmark::State& state) {
  const GrowingFolder growing(state.range(0));
  std::size_t entries = 0;
  for (auto _ : state) {
    growing.append();
    const kelo::FolderSearch found = kelo::newest_modification(
        growing.folder, kelo::kSessionFolderDepth, std::numeric_limits<std::size_t>::max());
    entries = found.entries_seen;
    benchmark::DoNotOptimize(found.newest);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SessionFolderWalk)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

/// The session-folder check of a pass now: the events since the last pass.
void BM_SessionFolderWatch(benchmark::State& state) {
  const GrowingFolder growing(state.range(0));
  kelo::SessionFolderWatch watch(growing.folder);
  benchmark::DoNotOptimize(watch.newest());  // the walk when the watch starts
  for (auto _ : state) {
    growing.append();
    benchmark::DoNotOptimize(watch.newest());
  }
}
BENCHMARK(BM_SessionFolderWatch)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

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
        // The name with its arguments ("BM_SessionFolderWatch/2000") and nothing else.
        const std::string name = run.run_name.args.empty()
                                     ? run.run_name.function_name
                                     : run.run_name.function_name + "/" + run.run_name.args;
        const auto [slot, added] = times.emplace(name, time);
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
    for (const char* name : {"BM_SnapshotAndDetect", "BM_ProcessScanner", "BM_SnapshotOnly"}) {
      if (const auto found = times.find(name); found != times.end()) {
        std::printf("%s / BM_ReadEveryStat: %.2f (real time), %.2f (CPU time)\n", name,
                    found->second.first / floor->second.first,
                    found->second.second / floor->second.second);
      }
    }
  }
  // Growth of the folder check from 2000 to 20000 files: 1 is independent of the folder's size.
  for (const char* name : {"BM_SessionFolderWatch", "BM_SessionFolderWalk"}) {
    const auto small = times.find(std::string(name) + "/2000");
    const auto large = times.find(std::string(name) + "/20000");
    if (small != times.end() && large != times.end() && small->second.first > 0 &&
        small->second.second > 0) {
      std::printf("%s/20000 / %s/2000: %.2f (real time), %.2f (CPU time)\n", name, name,
                  large->second.first / small->second.first,
                  large->second.second / small->second.second);
    }
  }
  return 0;
}
