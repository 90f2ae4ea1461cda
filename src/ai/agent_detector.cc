#include "ai/agent_detector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <memory>
#include <unordered_set>

#include "ai/process_snapshot.h"
#include "ai/session_folder.h"
#include "util/files.h"
#include "util/home.h"

namespace kelo {

namespace {

// Parent chains are followed this far; a pid reused into a cycle can't loop forever.
constexpr int kNestingSteps = 64;
constexpr int kAncestorSteps = 65;
// Child-process rule: a command started after the agent's first 30 seconds, still younger
// than an hour, is the agent working (a build or a test run at 0% agent CPU).
constexpr std::uint64_t kChildAfterSeconds = 30;
constexpr std::uint64_t kChildMaxAgeSeconds = 3599;
constexpr double kMinimumElapsedSeconds = 0.2;
constexpr double kTopCpuFloor = 0.05;
constexpr std::size_t kTopCpuCount = 40;
constexpr std::size_t kJoinedArgs = 4;

/// The uptime in clock ticks, from the first number of the uptime file.
std::optional<std::uint64_t> uptime_ticks(const std::filesystem::path& proc_root,
                                          std::uint64_t ticks_per_second) {
  const auto text = read_file(proc_root / "uptime");
  if (!text) {
    return std::nullopt;
  }
  // from_chars, not strtod: the tray program's locale may use a decimal comma.
  double seconds = 0;
  const char* begin = text->data();
  auto [end, error] = std::from_chars(begin, begin + text->size(), seconds);
  if (error != std::errc{} || end == begin || !(seconds >= 0)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(seconds * static_cast<double>(ticks_per_second));
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) {
      parts.push_back(part.string());
    }
  }
  return parts;
}

std::optional<std::string> project_of(const std::filesystem::path& proc_root, pid_t pid,
                                      const std::optional<std::filesystem::path>& home) {
  std::error_code error;
  const auto cwd = std::filesystem::read_symlink(proc_root / std::to_string(pid) / "cwd", error);
  if (error || cwd.empty()) {
    return std::nullopt;
  }
  const auto parts = components(cwd);
  if (home && parts == components(*home)) {
    return "~";
  }
  if (parts.size() <= 1) {  // "/" alone
    return std::nullopt;
  }
  return parts.back();
}

std::uint64_t age_seconds(std::uint64_t now_ticks, std::uint64_t start,
                          std::uint64_t ticks_per_second) {
  return now_ticks > start ? (now_ticks - start) / ticks_per_second : 0;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::string lower_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\\') {
      c = '/';
    }
  }
  return out;
}

bool is_claude_desktop(const std::optional<std::string>& exe) {
  if (!exe) {
    return false;
  }
  const std::string path = lower_slashes(*exe);
  return path.find("/anthropicclaude/") != std::string::npos ||
         path.find("/claude-desktop") != std::string::npos ||
         path.find("/claude desktop/") != std::string::npos;
}

const AgentSpec* match_by_name_or_marker(const ProcessInfo& process,
                                         const std::vector<AgentSpec>& entries) {
  for (const AgentSpec& entry : entries) {
    if (contains(entry.process_names, process.name)) {
      return &entry;
    }
  }
  if (!is_script_interpreter(process.name)) {
    return nullptr;
  }
  std::string joined;
  for (std::size_t i = 0; i < process.args.size() && i < kJoinedArgs; ++i) {
    if (i > 0) {
      joined += ' ';
    }
    joined += process.args[i];
  }
  for (const AgentSpec& entry : entries) {
    for (const std::string& marker : entry.markers) {
      if (joined.find(marker) != std::string::npos) {
        return &entry;
      }
    }
  }
  return nullptr;
}

}  // namespace

AgentDetector::AgentDetector(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

void AgentDetector::detect(const ProcessSnapshot& snapshot, const Settings& settings,
                           std::uint64_t now) {
  detect(snapshot, settings, now, std::chrono::steady_clock::now());
}

std::optional<std::uint64_t> AgentDetector::last_active(std::string_view id) const {
  const auto found = last_active_.find(id);
  if (found == last_active_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void AgentDetector::detect(const ProcessSnapshot& snapshot, const Settings& settings,
                           std::uint64_t now, std::chrono::steady_clock::time_point monotonic_now) {
  const std::uint64_t ticks_per_second = clock_ticks_per_second();

  std::optional<double> elapsed;
  if (previous_pass_) {
    elapsed = std::chrono::duration<double>(monotonic_now - *previous_pass_).count();
  }
  previous_pass_ = monotonic_now;

  // CPU percent from the previous reading of the same process (same start time: a reused pid
  // is another process).
  std::unordered_map<pid_t, double> cpu_percent;
  std::unordered_map<pid_t, CpuReading> readings;
  readings.reserve(snapshot.size());
  for (const ProcessInfo& process : snapshot) {
    if (elapsed && *elapsed > kMinimumElapsedSeconds) {
      const auto previous = previous_cpu_.find(process.pid);
      if (previous != previous_cpu_.end() && previous->second.start_time == process.start_time &&
          process.cpu_time_ns >= previous->second.cpu_time_ns) {
        cpu_percent[process.pid] =
            static_cast<double>(process.cpu_time_ns - previous->second.cpu_time_ns) / 1e9 /
            *elapsed * 100.0;
      }
    }
    readings[process.pid] = {process.start_time, process.cpu_time_ns};
  }
  previous_cpu_ = std::move(readings);

  std::unordered_map<pid_t, const ProcessInfo*> by_pid;
  std::unordered_map<pid_t, pid_t> parent_of;
  std::unordered_map<pid_t, std::vector<pid_t>> children_of;
  by_pid.reserve(snapshot.size());
  parent_of.reserve(snapshot.size());
  for (const ProcessInfo& process : snapshot) {
    if (!by_pid.emplace(process.pid, &process).second || process.pid == process.parent_pid) {
      continue;
    }
    parent_of[process.pid] = process.parent_pid;
    children_of[process.parent_pid].push_back(process.pid);
  }
  auto parent = [&](pid_t pid) -> std::optional<pid_t> {
    const auto found = parent_of.find(pid);
    return found == parent_of.end() ? std::nullopt : std::optional(found->second);
  };

  const std::vector<AgentSpec> entries = agent_entries(settings);
  const AgentSpec claude_app = claude_app_agent();

  struct Instance {
    pid_t pid;
    const AgentSpec* agent;
  };
  std::vector<Instance> instances;
  for (const ProcessInfo& process : snapshot) {
    if (!process.owned) {
      continue;
    }
    // The desktop app's helpers are often named "claude" too: its path decides, and while it
    // doesn't count it must not turn into a Claude Code instance either.
    if (is_claude_desktop(process.exe)) {
      if (settings.count_claude_app) {
        instances.push_back({process.pid, &claude_app});
      }
      continue;
    }
    if (const AgentSpec* agent = match_by_name_or_marker(process, entries)) {
      instances.push_back({process.pid, agent});
    }
  }

  std::unordered_map<pid_t, std::string_view> agent_of;
  for (const Instance& instance : instances) {
    agent_of.emplace(instance.pid, instance.agent->id);
  }
  std::erase_if(instances, [&](const Instance& instance) {
    auto ancestor = parent(instance.pid);
    for (int step = 0; step < kNestingSteps && ancestor && *ancestor >= 2; ++step) {
      const auto found = agent_of.find(*ancestor);
      if (found != agent_of.end() && found->second == instance.agent->id) {
        return true;
      }
      ancestor = parent(*ancestor);
    }
    return false;
  });

  const auto now_ticks = uptime_ticks(proc_root_, ticks_per_second);
  const auto home = home_folder();

  std::vector<AgentActivity> activities;
  std::set<pid_t> agent_pids;
  std::set<std::string> folders_seen_this_pass;
  for (const Instance& instance : instances) {
    const AgentSpec& agent = *instance.agent;

    std::vector<pid_t> tree;
    std::unordered_set<pid_t> in_tree;
    std::vector<pid_t> stack{instance.pid};
    while (!stack.empty()) {
      const pid_t pid = stack.back();
      stack.pop_back();
      if (!in_tree.insert(pid).second) {
        continue;
      }
      tree.push_back(pid);
      if (const auto children = children_of.find(pid); children != children_of.end()) {
        // Reversed onto the stack so children are visited in snapshot order.
        stack.insert(stack.end(), children->second.rbegin(), children->second.rend());
      }
    }
    agent_pids.insert(tree.begin(), tree.end());
    auto ancestor = parent(instance.pid);
    for (int step = 0; step < kAncestorSteps && ancestor && *ancestor > 1; ++step) {
      agent_pids.insert(*ancestor);
      ancestor = parent(*ancestor);
    }

    double cpu = 0;
    for (pid_t pid : tree) {
      if (const auto found = cpu_percent.find(pid); found != cpu_percent.end()) {
        cpu += found->second;
      }
    }

    bool session_activity = false;
    if (home) {
      for (const std::string& folder : agent.session_folders) {
        const std::string path = (*home / folder).string();
        // A second instance of the same agent in this pass would find the time just stored.
        if (!folders_seen_this_pass.insert(path).second) {
          continue;
        }
        const auto newest = newest_modification(path).newest;
        if (!newest) {
          continue;
        }
        const auto stored = folder_times_.find(path);
        if (stored != folder_times_.end()) {
          session_activity = session_activity || stored->second < *newest;
          stored->second = *newest;
        } else {
          folder_times_.emplace(path, *newest);
        }
      }
    }

    bool spawned_command = false;
    if (now_ticks) {
      const ProcessInfo& root = *by_pid.at(instance.pid);
      const std::uint64_t root_age = age_seconds(*now_ticks, root.start_time, ticks_per_second);
      for (pid_t pid : tree) {
        if (pid == instance.pid) {
          continue;
        }
        const std::uint64_t child_age =
            age_seconds(*now_ticks, by_pid.at(pid)->start_time, ticks_per_second);
        const std::uint64_t gap = root_age > child_age ? root_age - child_age : 0;
        const auto child_agent = agent_of.find(pid);
        if (gap > kChildAfterSeconds && child_age <= kChildMaxAgeSeconds &&
            (child_agent == agent_of.end() || child_agent->second != agent.id)) {
          spawned_command = true;
          break;
        }
      }
    }

    const bool active = spawned_command || cpu > agent.idle_cpu || session_activity;
    if (active) {
      last_active_[agent.id] = now;
    }

    auto record = std::ranges::find(activities, agent.id, &AgentActivity::id);
    if (record != activities.end()) {
      record->cpu += cpu;
      record->spawned_command = record->spawned_command || spawned_command;
      ++record->instances;
    } else {
      AgentActivity activity;
      activity.id = agent.id;
      activity.name = agent.name;
      activity.process_names = agent.process_names;
      activity.markers = agent.markers;
      activity.session_folders = agent.session_folders;
      activity.idle_cpu = agent.idle_cpu;
      activity.project = project_of(proc_root_, instance.pid, home);
      activity.cpu = cpu;
      activity.instances = 1;
      activity.root_pid = instance.pid;
      activity.spawned_command = spawned_command;
      activities.push_back(std::move(activity));
    }
  }
  // Taken after every instance: a later instance of an agent may be the active one, and the
  // record must not show the earlier, idle instance's older time.
  for (AgentActivity& activity : activities) {
    const auto found = last_active_.find(activity.id);
    activity.last_active = found == last_active_.end() ? 0 : found->second;
  }
  std::ranges::stable_sort(activities, std::greater<>{}, &AgentActivity::last_active);

  std::vector<ProcessCpu> top;
  std::unordered_map<std::string_view, std::size_t> top_index;
  for (const ProcessInfo& process : snapshot) {
    const auto found = cpu_percent.find(process.pid);
    if (!process.owned || found == cpu_percent.end()) {
      continue;
    }
    const auto [slot, added] = top_index.emplace(process.name, top.size());
    if (added) {
      top.push_back({process.name, 0});
    }
    top[slot->second].cpu += found->second;
  }
  std::erase_if(top, [](const ProcessCpu& entry) { return entry.cpu < kTopCpuFloor; });
  std::ranges::stable_sort(top, std::greater<>{}, &ProcessCpu::cpu);
  if (top.size() > kTopCpuCount) {
    top.resize(kTopCpuCount);
  }

  activities_ = std::move(activities);
  agent_pids_ = std::move(agent_pids);
  top_cpu_ = std::move(top);
}

}  // namespace kelo
