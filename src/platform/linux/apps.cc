#include "platform/linux/apps.h"

#include <algorithm>
#include <map>

#include "core/settings.h"
#include "engine/protected_names.h"
#include "platform/linux/process_control.h"

namespace kelo {

namespace {

AppRule rule_of(const AppRulesPass& pass, const std::string& name) {
  return rule_for_app(name, pass.settings, pass.preset);
}

bool journalled(const std::vector<Touched>& touched, const ProcessInfo& process) {
  return std::ranges::any_of(touched, [&](const Touched& entry) {
    return static_cast<pid_t>(entry.pid) == process.pid && entry.start == process.start_time;
  });
}

bool set_unit(AppSystem& system, const std::string& unit, UnitCpu cpu) {
  return system.set_unit_cpu_limit && system.set_unit_cpu_limit(unit, cpu);
}

// Slows one process whose entry is already on disk; fills in how it was slowed. False when
// neither its unit nor its nice value could be lowered. `save_journal` writes the journal with
// the entry as it stands.
bool slow_process(AppSystem& system, const std::set<pid_t>& protected_set, Touched& entry,
                  const std::function<bool()>& save_journal) {
  const auto pid = static_cast<pid_t>(entry.pid);
  if (pid < 2 || protected_set.contains(pid) || !same_process(pid, entry.start)) {
    return false;
  }
  if (auto unit = find_app_unit(system.cgroups, pid)) {
    // Lowering a unit slows every process in it, so a unit that also holds an agent or a hold
    // owner is left alone.
    const auto members = cgroup_pids(system.cgroups, pid).value_or(std::vector<pid_t>{});
    const bool shared_with_protected =
        std::ranges::any_of(members, [&](pid_t member) { return protected_set.contains(member); });
    if (!shared_with_protected) {
      const bool lowered =
          (system.slowed_units != nullptr && system.slowed_units->contains(*unit)) ||
          set_unit(system, *unit, UnitCpu::slowed);
      if (lowered) {
        if (system.slowed_units != nullptr) {
          system.slowed_units->insert(*unit);
        }
        entry.previous = kPreviousUnit;
        entry.unit = *unit;
        return true;
      }
    }
  }
  auto old_nice = read_nice(pid);
  if (!old_nice) {
    return false;
  }
  // Every thread has a nice value of its own; each must be one Kelo can set back.
  const rlim_t limit = soft_nice_limit();
  if (!nice_can_be_put_back(*old_nice, limit, system.running_as_root)) {
    return false;
  }
  std::vector<std::pair<std::uint32_t, std::int64_t>> own_values;
  for (const auto& [thread, nice] : thread_nice_values(pid)) {
    if (!nice_can_be_put_back(nice, limit, system.running_as_root)) {
      return false;
    }
    if (nice != *old_nice) {
      own_values.emplace_back(static_cast<std::uint32_t>(thread), nice);
    }
  }
  // The old values go to disk before any thread changes: a crash between the two would
  // otherwise leave an entry that looks unchanged on a process left at 19.
  entry.previous = *old_nice;
  entry.threads = std::move(own_values);
  if (!save_journal()) {
    return false;
  }
  if (!set_nice(pid, entry.start, 19)) {
    // Some threads may have changed: put them back rather than leave them unjournalled.
    (void)set_nice(pid, entry.start, entry.previous, entry.threads);
    return false;
  }
  return true;
}

// Whether an entry still names its process: same pid, start time and executable name.
bool refers_to_its_process(const AppSystem& system, const Touched& entry,
                           const std::map<pid_t, const ProcessInfo*>& snapshot_by_pid) {
  const auto pid = static_cast<pid_t>(entry.pid);
  if (auto found = snapshot_by_pid.find(pid); found != snapshot_by_pid.end()) {
    return found->second->start_time == entry.start && found->second->name == entry.exe;
  }
  if (!same_process(pid, entry.start)) {
    return false;
  }
  // An unreadable name does not prove a different program: the start time already matched.
  auto name = live_executable_name(pid, system.cgroups.proc_root);
  return !name || *name == entry.exe;
}

bool undo(AppSystem& system, const Touched& entry) {
  const auto pid = static_cast<pid_t>(entry.pid);
  auto forget_unit = [&](const std::string& unit) {
    if (system.slowed_units != nullptr) {
      system.slowed_units->erase(unit);
    }
  };
  if (entry.paused) {
    return signal_process(pid, entry.start, ProcessSignal::resume);
  }
  if (entry.unit) {
    if (!set_unit(system, *entry.unit, UnitCpu::reset)) {
      return false;
    }
    forget_unit(*entry.unit);
    return true;
  }
  if (entry.previous != kPreviousUnit && entry.previous != kPreviousUnchanged) {
    return set_nice(pid, entry.start, entry.previous, entry.threads);
  }
  if (auto unit = find_app_unit(system.cgroups, pid)) {
    if (!set_unit(system, *unit, UnitCpu::reset)) {
      return false;
    }
    forget_unit(*unit);
    return true;
  }
  // Recorded before its change and no unit to reset: nothing was changed.
  return entry.previous == kPreviousUnchanged;
}

}  // namespace

std::set<pid_t> protected_pids(const ProcessSnapshot& snapshot, const std::set<pid_t>& agent_pids,
                               const std::set<pid_t>& hold_pids) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& process : snapshot) {
    if (process.pid != process.parent_pid) {
      children[process.parent_pid].push_back(process.pid);
    }
  }
  // The agent set already holds each agent's whole tree (taken from the same snapshot) and
  // its ancestors. Following children from the agent set would take in everything below
  // those ancestors, so only the hold owners' descendants are added here.
  std::set<pid_t> result = agent_pids;
  std::set<pid_t> visited;
  std::vector<pid_t> pending(hold_pids.begin(), hold_pids.end());
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!visited.insert(pid).second) {
      continue;
    }
    result.insert(pid);
    if (auto found = children.find(pid); found != children.end()) {
      pending.insert(pending.end(), found->second.begin(), found->second.end());
    }
  }
  return result;
}

[[nodiscard]] Result<void> apply_app_rules(AppSystem& system, AppRulesPass& pass) {
  const std::set<pid_t> protected_set =
      protected_pids(pass.snapshot, pass.agent_pids, pass.hold_pids);
  auto& touched = pass.touched;
  // The first journal write that failed: the pass goes on, skipping each change it was for.
  Result<void> journal;
  const auto save_journal = [&] {
    auto saved = save_touched(system.kelo_folder, touched);
    if (!saved && journal) {
      journal = saved;
    }
    return saved.has_value();
  };
  for (const auto& process : pass.snapshot) {
    if (!process.owned || process.pid == system.own_pid || protected_set.contains(process.pid) ||
        journalled(touched, process)) {
      continue;
    }
    const AppRule rule = rule_of(pass, process.name);
    if (rule == AppRule::leave || is_protected_name(process.name)) {
      continue;
    }
    touched.push_back(Touched{.pid = static_cast<std::uint32_t>(process.pid),
                              .exe = process.name,
                              .start = process.start_time,
                              .paused = rule == AppRule::pause,
                              .previous = kPreviousUnchanged,
                              .unit = std::nullopt});
    // Nothing is changed without its entry on disk: a crash right after the change must leave
    // the watchdog something to put back.
    if (!save_journal()) {
      touched.pop_back();
      continue;
    }
    Touched& entry = touched.back();
    const bool changed = entry.paused
                             ? signal_process(process.pid, entry.start, ProcessSignal::stop)
                             : slow_process(system, protected_set, entry, save_journal);
    if (!changed) {
      touched.pop_back();
    }
  }
  save_journal();
  return journal;
}

[[nodiscard]] Result<void> reapply_app_rules(AppSystem& system, AppRulesPass& pass) {
  const std::set<pid_t> protected_set =
      protected_pids(pass.snapshot, pass.agent_pids, pass.hold_pids);
  std::vector<Touched> kept;
  std::vector<Touched> to_undo;
  for (auto& entry : pass.touched) {
    const AppRule kind = entry.paused ? AppRule::pause : AppRule::slow;
    if (!protected_set.contains(static_cast<pid_t>(entry.pid)) &&
        rule_of(pass, entry.exe) == kind) {
      kept.push_back(std::move(entry));
    } else {
      to_undo.push_back(std::move(entry));
    }
  }
  for (auto& entry : restore_apps(system, std::move(to_undo), pass.snapshot)) {
    kept.push_back(std::move(entry));
  }
  pass.touched = std::move(kept);
  auto saved = save_touched(system.kelo_folder, pass.touched);
  auto applied = apply_app_rules(system, pass);
  return saved ? applied : saved;
}

std::vector<Touched> restore_apps(AppSystem& system, std::vector<Touched> entries,
                                  const ProcessSnapshot& snapshot) {
  std::map<pid_t, const ProcessInfo*> snapshot_by_pid;
  for (const auto& process : snapshot) {
    snapshot_by_pid.emplace(process.pid, &process);
  }
  std::vector<Touched> remaining;
  for (auto& entry : entries) {
    // A stale entry names a process that no longer exists: nothing is left to undo, and a
    // reused pid must never be signalled or reniced.
    if (!refers_to_its_process(system, entry, snapshot_by_pid)) {
      continue;
    }
    if (undo(system, entry)) {
      continue;
    }
    if (same_process(static_cast<pid_t>(entry.pid), entry.start)) {
      remaining.push_back(std::move(entry));
    }
  }
  return remaining;
}

}  // namespace kelo
