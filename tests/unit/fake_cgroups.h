#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/app_unit.h"
#include "temp_dir.h"

namespace kelo::testing {

inline constexpr uid_t kFakeUid = 1000;
/// The user manager's app.slice of `kFakeUid`, as a unified cgroup path.
inline constexpr const char* kFakeAppSlice =
    "/user.slice/user-1000.slice/user@1000.service/app.slice/";

/// A /proc and a sysfs tree holding only the files the app-unit lookup reads: each process's
/// `cgroup` and `exe`, the cgroups' `cgroup.procs`, and the user manager's controllers (with
/// "cpu" delegated until a test says otherwise).
class FakeCgroups {
 public:
  FakeCgroups() { delegate("memory pids cpu io"); }

  CgroupSource source() const { return {tree_ / "sys", tree_ / "proc", kFakeUid}; }

  /// A process with an executable and a unified cgroup line, listed in that cgroup's
  /// `cgroup.procs`.
  void process(pid_t pid, const std::string& exe, const std::string& cgroup) {
    const std::filesystem::path folder = tree_ / "proc" / std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(exe, folder / "exe");
    std::ofstream(folder / "cgroup") << "1:name=systemd:/\n0::" << cgroup << "\n";
    std::ofstream(cgroup_folder(cgroup) / "cgroup.procs", std::ios::app) << pid << "\n";
  }

  /// A process in `kFakeAppSlice` + `unit`.
  void process_in_unit(pid_t pid, const std::string& exe, const std::string& unit) {
    process(pid, exe, std::string(kFakeAppSlice) + unit);
  }

  void delegate(const std::string& controllers) {
    const auto folder = tree_ / "sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "cgroup.controllers") << controllers << "\n";
  }

  std::filesystem::path cgroup_folder(const std::string& cgroup) const {
    const std::filesystem::path folder = tree_ / "sys/fs/cgroup" / cgroup.substr(1);
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  TempDir tree_;
};

}  // namespace kelo::testing
