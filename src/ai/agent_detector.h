#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/agent_catalogue.h"
#include "ai/process_info.h"
#include "ai/session_folder_watch.h"
#include "core/settings.h"

namespace kelo {

/// One agent with at least one running instance, as seen by the latest detection pass: its
/// catalogue entry and what the pass saw of it.
struct AgentActivity : AgentSpec {
  /// Where the first instance works: the last component of its working folder, "~" for the
  /// home folder; absent for "/" or when it can't be read.
  std::optional<std::string> project;
  /// Percent of one CPU, summed over the process trees of every instance.
  double cpu = 0;
  /// Unix seconds of the last activity; 0 when never active while this detector watched.
  std::uint64_t last_active = 0;
  /// Separate process trees of this agent.
  std::uint32_t instances = 0;
  /// The first instance found.
  pid_t root_pid = 0;
  /// Activity came from a command the agent started rather than from its own CPU or files.
  bool spawned_command = false;

  bool operator==(const AgentActivity&) const = default;
};

/// A process name with the CPU it used in the latest pass (percent of one CPU).
struct ProcessCpu {
  std::string name;
  double cpu = 0;

  bool operator==(const ProcessCpu&) const = default;
};

/// What one process scan gave: the snapshot and the detector's outputs for it.
struct AgentScan {
  ProcessSnapshot snapshot;
  std::vector<AgentActivity> agents;  ///< most recently active first
  std::set<pid_t> agent_pids;
  std::vector<ProcessCpu> top_cpu;
};

/// Finds busy agents from the process table and their session folders. Owned by the engine
/// and used from its thread only; all state lives in memory for the life of the object.
class AgentDetector {
 public:
  /// `proc_root` is where `/proc/uptime` and the `cwd` links are read; tests give a fake tree.
  explicit AgentDetector(std::filesystem::path proc_root = "/proc");

  /// One detection pass over `snapshot` at `now` (Unix seconds), timed by the monotonic clock.
  void detect(const ProcessSnapshot& snapshot, const Settings& settings, std::uint64_t now);
  /// The same with the monotonic time given, so tests can control the elapsed time.
  void detect(const ProcessSnapshot& snapshot, const Settings& settings, std::uint64_t now,
              std::chrono::steady_clock::time_point monotonic_now);

  /// One detection pass over `snapshot`, handed on together with what it found.
  AgentScan scan(ProcessSnapshot snapshot, const Settings& settings, std::uint64_t now,
                 std::chrono::steady_clock::time_point monotonic_now);

  /// The agents with running instances, most recently active first.
  const std::vector<AgentActivity>& activities() const { return activities_; }
  /// Agent process trees and their ancestors: the apps rules never slow or pause these.
  const std::set<pid_t>& agent_pids() const { return agent_pids_; }
  /// Processes by name using the most CPU, highest first, at most 40.
  const std::vector<ProcessCpu>& top_cpu() const { return top_cpu_; }
  /// Last activity of an agent id in Unix seconds, remembered for the life of the detector.
  std::optional<std::uint64_t> last_active(std::string_view id) const;

 private:
  struct CpuReading {
    pid_t pid = 0;
    std::uint64_t start_time = 0;
    std::uint64_t cpu_time_ns = 0;
  };

  /// Seconds on the monotonic clock since the previous pass; absent on the first.
  std::optional<double> seconds_since_last_pass(
      std::chrono::steady_clock::time_point monotonic_now);
  /// Percent of one CPU each process used since the previous pass, by its place in
  /// `snapshot` (negative where there is no earlier reading of the process), and this pass's
  /// readings kept for the next.
  std::vector<double> cpu_since_last_pass(const ProcessSnapshot& snapshot,
                                          std::optional<double> elapsed);
  /// Whether a session folder of the agent changed since the previous pass; each folder is
  /// looked at once per pass.
  bool session_folders_changed(const std::vector<std::string>& session_folders,
                               const std::filesystem::path& home,
                               std::set<std::string>& folders_seen_this_pass);
  /// The agents to look for with `settings`: made again only when its custom agents or
  /// watched apps are no longer those the kept list was made from.
  const std::vector<AgentSpec>& entries_for(const Settings& settings);

  std::filesystem::path proc_root_;
  /// The catalogue with the user's agents and watched apps, and the settings it was made from.
  std::vector<AgentSpec> entries_;
  std::optional<std::pair<std::vector<CustomAgent>, std::vector<WatchedApp>>> entries_made_from_;
  AgentSpec claude_app_ = claude_app_agent();
  std::optional<std::chrono::steady_clock::time_point> previous_pass_;
  /// The previous pass's readings, sorted by pid, and the buffer the next pass fills.
  std::vector<CpuReading> previous_cpu_;
  std::vector<CpuReading> readings_;
  /// The session folders of the agents running in the latest pass, kept current by events.
  std::map<std::string, SessionFolderWatch, std::less<>> folder_watches_;
  /// Newest modification time (seconds, nanoseconds) per session folder path.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> folder_times_;
  std::map<std::string, std::uint64_t, std::less<>> last_active_;
  std::vector<AgentActivity> activities_;
  std::set<pid_t> agent_pids_;
  std::vector<ProcessCpu> top_cpu_;
};

}  // namespace kelo
