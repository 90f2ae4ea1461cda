#include "ai/agent_detector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <memory>
#include <unordered_set>

#include "ai/process_snapshot.h"
#include "ai/session_folder_watch.h"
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

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

/// `c` with ASCII letters in lower case and a backslash turned into a slash.
char folded(char c) {
  if (c >= 'A' && c <= 'Z') {
    return static_cast<char>(c - 'A' + 'a');
  }
  return c == '\\' ? '/' : c;
}

/// Whether `text`, folded, contains `part` (lower case, with forward slashes).
bool contains_folded(std::string_view text, std::string_view part) {
  return !std::ranges::search(text, part, {}, folded).empty();
}

/// Looked at for every process of the user on every pass, so the path is not copied to fold it.
bool is_claude_desktop(const std::optional<std::string>& exe) {
  if (!exe) {
    return false;
  }
  return contains_folded(*exe, "/anthropicclaude/") || contains_folded(*exe, "/claude-desktop") ||
         contains_folded(*exe, "/claude desktop/");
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

/// The process table as a tree: each process by its id, its parent and its children (in
/// snapshot order). A process listed twice keeps its first entry.
class ProcessTree {
 public:
  explicit ProcessTree(const ProcessSnapshot& snapshot) : first_(snapshot.data()) {
    by_pid_.reserve(snapshot.size());
    parent_of_.reserve(snapshot.size());
    for (const ProcessInfo& process : snapshot) {
      if (!by_pid_.emplace(process.pid, &process).second || process.pid == process.parent_pid) {
        continue;
      }
      parent_of_[process.pid] = process.parent_pid;
      children_of_[process.parent_pid].push_back(process.pid);
    }
  }

  const ProcessInfo& at(pid_t pid) const { return *by_pid_.at(pid); }

  /// Where the process is in the snapshot the tree was made of.
  std::size_t place(pid_t pid) const { return static_cast<std::size_t>(by_pid_.at(pid) - first_); }

  std::optional<pid_t> parent(pid_t pid) const {
    const auto found = parent_of_.find(pid);
    return found == parent_of_.end() ? std::nullopt : std::optional(found->second);
  }

  /// `root` and every process below it, depth first in snapshot order.
  std::vector<pid_t> subtree(pid_t root) const {
    std::vector<pid_t> tree;
    std::unordered_set<pid_t> in_tree;
    std::vector<pid_t> stack{root};
    while (!stack.empty()) {
      const pid_t pid = stack.back();
      stack.pop_back();
      if (!in_tree.insert(pid).second) {
        continue;
      }
      tree.push_back(pid);
      if (const auto children = children_of_.find(pid); children != children_of_.end()) {
        // Reversed onto the stack so children are visited in snapshot order.
        stack.insert(stack.end(), children->second.rbegin(), children->second.rend());
      }
    }
    return tree;
  }

 private:
  const ProcessInfo* first_;
  std::unordered_map<pid_t, const ProcessInfo*> by_pid_;
  std::unordered_map<pid_t, pid_t> parent_of_;
  std::unordered_map<pid_t, std::vector<pid_t>> children_of_;
};

/// A running instance of an agent: the root of its process tree.
struct Instance {
  pid_t pid;
  const AgentSpec* agent;
};

/// The agent id of every instance found, nested ones included.
using AgentOfPid = std::unordered_map<pid_t, std::string_view>;

/// Every owned process that is an agent by name, marker or (for the desktop app) its path.
std::vector<Instance> find_instances(const ProcessSnapshot& snapshot, const Settings& settings,
                                     const std::vector<AgentSpec>& entries,
                                     const AgentSpec& claude_app) {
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
  return instances;
}

/// Drops the instances that run below another instance of the same agent: one agent's
/// helper processes are not a second instance.
void drop_nested_instances(std::vector<Instance>& instances, const AgentOfPid& agent_of,
                           const ProcessTree& tree) {
  std::erase_if(instances, [&](const Instance& instance) {
    auto ancestor = tree.parent(instance.pid);
    for (int step = 0; step < kNestingSteps && ancestor && *ancestor >= 2; ++step) {
      const auto found = agent_of.find(*ancestor);
      if (found != agent_of.end() && found->second == instance.agent->id) {
        return true;
      }
      ancestor = tree.parent(*ancestor);
    }
    return false;
  });
}

/// Adds the instance's process tree and its ancestors (short of init) to `agent_pids`.
void add_agent_pids(const Instance& instance, const std::vector<pid_t>& subtree,
                    const ProcessTree& tree, std::set<pid_t>& agent_pids) {
  agent_pids.insert(subtree.begin(), subtree.end());
  auto ancestor = tree.parent(instance.pid);
  for (int step = 0; step < kAncestorSteps && ancestor && *ancestor > 1; ++step) {
    agent_pids.insert(*ancestor);
    ancestor = tree.parent(*ancestor);
  }
}

double tree_cpu(const std::vector<pid_t>& subtree, const ProcessTree& tree,
                const std::vector<double>& cpu_percent) {
  double cpu = 0;
  for (pid_t pid : subtree) {
    if (const double share = cpu_percent[tree.place(pid)]; share >= 0) {
      cpu += share;
    }
  }
  return cpu;
}

/// The boot-relative clock the process start times are measured in.
struct UptimeClock {
  std::uint64_t now_ticks = 0;
  std::uint64_t ticks_per_second = 1;

  std::uint64_t age_seconds(std::uint64_t start) const {
    return now_ticks > start ? (now_ticks - start) / ticks_per_second : 0;
  }
};

/// Whether the agent is running a command it started: a process in its tree, not another
/// instance of the same agent, that began well after the agent and is still young.
bool runs_spawned_command(const Instance& instance, const std::vector<pid_t>& subtree,
                          const ProcessTree& tree, const AgentOfPid& agent_of,
                          const UptimeClock& clock) {
  const std::uint64_t root_age = clock.age_seconds(tree.at(instance.pid).start_time);
  for (pid_t pid : subtree) {
    if (pid == instance.pid) {
      continue;
    }
    const std::uint64_t child_age = clock.age_seconds(tree.at(pid).start_time);
    const std::uint64_t gap = root_age > child_age ? root_age - child_age : 0;
    const auto child_agent = agent_of.find(pid);
    if (gap > kChildAfterSeconds && child_age <= kChildMaxAgeSeconds &&
        (child_agent == agent_of.end() || child_agent->second != instance.agent->id)) {
      return true;
    }
  }
  return false;
}

/// Process names by the CPU they used, highest first: only owned processes with a reading,
/// at least `kTopCpuFloor` percent, at most `kTopCpuCount` names.
std::vector<ProcessCpu> top_cpu_of(const ProcessSnapshot& snapshot,
                                   const std::vector<double>& cpu_percent) {
  std::vector<ProcessCpu> top;
  std::unordered_map<std::string_view, std::size_t> top_index;
  for (std::size_t place = 0; place < snapshot.size(); ++place) {
    const ProcessInfo& process = snapshot[place];
    if (!process.owned || cpu_percent[place] < 0) {
      continue;
    }
    const auto [slot, added] = top_index.emplace(process.name, top.size());
    if (added) {
      top.push_back({process.name, 0});
    }
    top[slot->second].cpu += cpu_percent[place];
  }
  std::erase_if(top, [](const ProcessCpu& entry) { return entry.cpu < kTopCpuFloor; });
  std::ranges::stable_sort(top, std::greater<>{}, &ProcessCpu::cpu);
  if (top.size() > kTopCpuCount) {
    top.resize(kTopCpuCount);
  }
  return top;
}

/// What one instance adds to the pass.
struct InstanceReading {
  double cpu = 0;
  bool spawned_command = false;
};

/// Adds the instance to its agent's record, or starts the record with it.
void add_to_record(std::vector<AgentActivity>& activities, const AgentSpec& agent,
                   const InstanceReading& reading, pid_t root_pid,
                   const std::filesystem::path& proc_root,
                   const std::optional<std::filesystem::path>& home) {
  auto record = std::ranges::find(activities, agent.id, &AgentActivity::id);
  if (record != activities.end()) {
    record->cpu += reading.cpu;
    record->spawned_command = record->spawned_command || reading.spawned_command;
    ++record->instances;
    return;
  }
  AgentActivity activity;
  static_cast<AgentSpec&>(activity) = agent;
  activity.project = project_of(proc_root, root_pid, home);
  activity.cpu = reading.cpu;
  activity.instances = 1;
  activity.root_pid = root_pid;
  activity.spawned_command = reading.spawned_command;
  activities.push_back(std::move(activity));
}

}  // namespace

AgentDetector::AgentDetector(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

void AgentDetector::detect(const ProcessSnapshot& snapshot, const Settings& settings,
                           std::uint64_t now) {
  detect(snapshot, settings, now, std::chrono::steady_clock::now());
}

AgentScan AgentDetector::scan(ProcessSnapshot snapshot, const Settings& settings, std::uint64_t now,
                              std::chrono::steady_clock::time_point monotonic_now) {
  detect(snapshot, settings, now, monotonic_now);
  return AgentScan{std::move(snapshot), activities_, agent_pids_, top_cpu_};
}

std::optional<std::uint64_t> AgentDetector::last_active(std::string_view id) const {
  const auto found = last_active_.find(id);
  if (found == last_active_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<double> AgentDetector::seconds_since_last_pass(
    std::chrono::steady_clock::time_point monotonic_now) {
  std::optional<double> elapsed;
  if (previous_pass_) {
    elapsed = std::chrono::duration<double>(monotonic_now - *previous_pass_).count();
  }
  previous_pass_ = monotonic_now;
  return elapsed;
}

std::vector<double> AgentDetector::cpu_since_last_pass(const ProcessSnapshot& snapshot,
                                                       std::optional<double> elapsed) {
  // CPU percent from the previous reading of the same process (same start time: a reused pid
  // is another process). The readings are kept sorted by pid, as /proc lists them.
  std::vector<double> cpu_percent(snapshot.size(), -1.0);
  readings_.clear();
  readings_.reserve(snapshot.size());
  const bool measured = elapsed && *elapsed > kMinimumElapsedSeconds;
  for (std::size_t place = 0; place < snapshot.size(); ++place) {
    const ProcessInfo& process = snapshot[place];
    const auto previous =
        std::ranges::lower_bound(previous_cpu_, process.pid, {}, &CpuReading::pid);
    if (measured && previous != previous_cpu_.end() && previous->pid == process.pid &&
        previous->start_time == process.start_time &&
        process.cpu_time_ns >= previous->cpu_time_ns) {
      cpu_percent[place] =
          static_cast<double>(process.cpu_time_ns - previous->cpu_time_ns) / 1e9 / *elapsed * 100.0;
    }
    readings_.push_back({process.pid, process.start_time, process.cpu_time_ns});
  }
  if (!std::ranges::is_sorted(readings_, {}, &CpuReading::pid)) {
    std::ranges::stable_sort(readings_, {}, &CpuReading::pid);
  }
  // A pid listed twice keeps its last reading.
  const auto removed =
      std::ranges::unique(readings_.rbegin(), readings_.rend(), {}, &CpuReading::pid);
  readings_.erase(readings_.begin(), removed.begin().base());
  std::swap(previous_cpu_, readings_);
  return cpu_percent;
}

bool AgentDetector::session_folders_changed(const std::vector<std::string>& session_folders,
                                            const std::filesystem::path& home,
                                            std::set<std::string>& folders_seen_this_pass) {
  bool changed = false;
  for (const std::string& folder : session_folders) {
    const std::string path = (home / folder).string();
    // A second instance of the same agent in this pass would find the time just stored.
    if (!folders_seen_this_pass.insert(path).second) {
      continue;
    }
    const auto newest = folder_watches_.try_emplace(path, path).first->second.newest();
    if (!newest) {
      continue;
    }
    const auto stored = folder_times_.find(path);
    if (stored != folder_times_.end()) {
      changed = changed || stored->second < *newest;
      stored->second = *newest;
    } else {
      folder_times_.emplace(path, *newest);
    }
  }
  return changed;
}

const std::vector<AgentSpec>& AgentDetector::entries_for(const Settings& settings) {
  if (!entries_made_from_ || entries_made_from_->first != settings.custom_agents ||
      entries_made_from_->second != settings.watched_apps) {
    entries_ = agent_entries(settings);
    entries_made_from_.emplace(settings.custom_agents, settings.watched_apps);
  }
  return entries_;
}

void AgentDetector::detect(const ProcessSnapshot& snapshot, const Settings& settings,
                           std::uint64_t now, std::chrono::steady_clock::time_point monotonic_now) {
  const std::uint64_t ticks_per_second = clock_ticks_per_second();
  const auto cpu_percent = cpu_since_last_pass(snapshot, seconds_since_last_pass(monotonic_now));

  std::vector<Instance> instances =
      find_instances(snapshot, settings, entries_for(settings), claude_app_);
  // The process tree, the clock and the home folder are made or read only when there is an
  // agent to measure with them.
  static const ProcessSnapshot kNoProcesses;
  const ProcessTree tree(instances.empty() ? kNoProcesses : snapshot);
  AgentOfPid agent_of;
  for (const Instance& instance : instances) {
    agent_of.emplace(instance.pid, instance.agent->id);
  }
  drop_nested_instances(instances, agent_of, tree);

  const auto now_ticks =
      instances.empty() ? std::nullopt : uptime_ticks(proc_root_, ticks_per_second);
  const auto home = instances.empty() ? std::nullopt : home_folder();

  std::vector<AgentActivity> activities;
  std::set<pid_t> agent_pids;
  std::set<std::string> folders_seen_this_pass;
  for (const Instance& instance : instances) {
    const AgentSpec& agent = *instance.agent;
    const std::vector<pid_t> subtree = tree.subtree(instance.pid);
    add_agent_pids(instance, subtree, tree, agent_pids);

    InstanceReading reading;
    reading.cpu = tree_cpu(subtree, tree, cpu_percent);
    const bool session_activity =
        home && session_folders_changed(agent.session_folders, *home, folders_seen_this_pass);
    reading.spawned_command =
        now_ticks && runs_spawned_command(instance, subtree, tree, agent_of,
                                          UptimeClock{*now_ticks, ticks_per_second});
    if (reading.spawned_command || reading.cpu > agent.idle_cpu || session_activity) {
      last_active_[agent.id] = now;
    }
    add_to_record(activities, agent, reading, instance.pid, proc_root_, home);
  }
  // Taken after every instance: a later instance of an agent may be the active one, and the
  // record must not show the earlier, idle instance's older time.
  for (AgentActivity& activity : activities) {
    const auto found = last_active_.find(activity.id);
    activity.last_active = found == last_active_.end() ? 0 : found->second;
  }
  std::ranges::stable_sort(activities, std::greater<>{}, &AgentActivity::last_active);

  // A folder no running agent uses is not watched; should its agent come back, the folder is
  // walked once again and compared with the time stored.
  std::erase_if(folder_watches_,
                [&](const auto& entry) { return !folders_seen_this_pass.contains(entry.first); });

  activities_ = std::move(activities);
  agent_pids_ = std::move(agent_pids);
  top_cpu_ = top_cpu_of(snapshot, cpu_percent);
}

}  // namespace kelo
