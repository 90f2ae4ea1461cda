#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

/// Where the app-unit lookup reads: procfs for a process's cgroup and executable, sysfs (under
/// the platform's sysfs root) for the cgroup files, and whose user manager to look under.
struct CgroupSource {
  std::filesystem::path sysfs_root = "/sys";
  std::filesystem::path proc_root = "/proc";
  uid_t uid = 0;
};

/// The process's path in the unified cgroup hierarchy (the "0::" line of its cgroup file);
/// absent when there is no such line or it is not an absolute path.
std::optional<std::string> unified_cgroup_path(const CgroupSource& source, pid_t pid);

/// The pids listed in `cgroup.procs` of the process's cgroup; absent when the process has no
/// unified cgroup or the file can't be read.
std::optional<std::vector<pid_t>> cgroup_pids(const CgroupSource& source, pid_t pid);

/// The app's own systemd user unit (an `app-…​.scope` or `.service` under the user manager's
/// app.slice) when it holds only this app and the user manager may hand out CPU limits;
/// absent otherwise. A terminal's scope is never returned: it holds every shell and command
/// started in it.
std::optional<std::string> find_app_unit(const CgroupSource& source, pid_t pid);

}  // namespace kelo
