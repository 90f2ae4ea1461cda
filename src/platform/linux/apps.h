#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ai/process_info.h"
#include "engine/journal.h"
#include "engine/platform.h"
#include "platform/linux/app_unit.h"

namespace kelo {

enum class UnitCpu { slowed, reset };

/// Lowers a user unit's CPU share (weight 1, a quarter of one CPU) or gives it back (both
/// properties to all bits set); true when the user's systemd manager accepted the change.
using UnitCpuLimiter = std::function<bool(const std::string& unit, UnitCpu cpu)>;

/// What slowing and pausing reaches besides the processes themselves.
struct AppSystem {
  /// Where `touched.json` is kept.
  std::filesystem::path kelo_folder;
  /// Where cgroups and executables are looked up, and whose user manager owns the units.
  CgroupSource cgroups;
  pid_t own_pid = ::getpid();
  bool running_as_root = ::geteuid() == 0;
  /// The platform handle's slowed-unit set.
  std::set<std::string>* slowed_units = nullptr;
  UnitCpuLimiter set_unit_cpu_limit;
};

/// The processes no pass may slow or pause: the agents with the processes they run and the
/// processes above them (a terminal an agent writes to keeps running), and the hold owners
/// with everything they run. The unrelated children of an agent's ancestors are not
/// protected: an agent's ancestors reach up to the user's service manager, whose other
/// descendants are the whole desktop.
std::set<pid_t> protected_pids(const ProcessSnapshot& snapshot, const std::set<pid_t>& agent_pids,
                               const std::set<pid_t>& hold_pids);

/// One pass of the app rules over `pass.snapshot`: every chosen process gets a journal entry
/// written to disk before it is paused or slowed (through its unit, else its nice value); an
/// entry whose change failed is removed. Fails with the first failed write of `touched.json`
/// (the change it was for is not made), or with the final save's error.
[[nodiscard]] Result<void> apply_app_rules(AppSystem& system, AppRulesPass& pass);

/// After the rules, the preset or the heat guard changed: undoes the entries whose rule is no
/// longer of their kind or whose process became protected, then applies the rules again.
/// Fails as `apply_app_rules` does.
[[nodiscard]] Result<void> reapply_app_rules(AppSystem& system, AppRulesPass& pass);

/// Puts back each entry that still refers to its process (same pid, start time and name, from
/// `snapshot` when it holds the pid, else from /proc). Returns the entries that could not be
/// put back while their process still runs; entries of ended processes are dropped.
std::vector<Touched> restore_apps(AppSystem& system, std::vector<Touched> entries,
                                  const ProcessSnapshot& snapshot);

}  // namespace kelo
