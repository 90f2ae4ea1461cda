/*
 * Works out which systemd user unit, if any, can be slowed in place of a single process. The
 * cgroup path comes from procfs and the unit name from the end of that path; the user manager's
 * controllers, and where needed the cgroup's members, are then checked under sysfs. A failed read
 * or check gives an absent result, on which the slowing code in apps.cc falls back to the nice
 * value.
 */
#include "platform/linux/app_unit.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "platform/linux/process_control.h"
#include "util/files.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace must stop here, because substr throws when its start is npos.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Unit and program names are compared with case, "_" and "." folded: "app-org.mozilla.firefox"
// and "Firefox" or "firefox_bin" should meet.
std::string folded(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) {
    if (c == '_' || c == '.') {
      return '-';
    }
    // Bytes from 0x80 up belong to UTF-8 characters and pass through unchanged. Taking c as
    // unsigned keeps std::tolower within its allowed range.
    return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  });
  return result;
}

fs::path cgroup_folder(const CgroupSource& source, std::string_view cgroup_path) {
  // Joining an absolute path would replace everything before it, so "/user.slice" must become
  // "user.slice" to stay below the cgroup root.
  while (cgroup_path.starts_with('/')) {
    cgroup_path.remove_prefix(1);
  }
  return source.sysfs_root / "fs" / "cgroup" / fs::path(std::string(cgroup_path));
}

bool cpu_delegated(const CgroupSource& source) {
  const fs::path controllers = source.sysfs_root / "fs" / "cgroup" / "user.slice" /
                               fmt::format("user-{}.slice", source.uid) /
                               fmt::format("user@{}.service", source.uid) / "cgroup.controllers";
  std::istringstream words(read_file(controllers).value_or(""));
  std::string word;
  while (words >> word) {
    // Whole words are compared, so "cpuset" does not count as "cpu". An unreadable file gives no
    // words and so false.
    if (word == "cpu") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> unified_cgroup_path(const CgroupSource& source, pid_t pid) {
  auto text = read_file(source.proc_root / std::to_string(pid) / "cgroup");
  if (!text) {
    return std::nullopt;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::")) {
      std::string_view path = trimmed(std::string_view(line).substr(3));
      if (!path.starts_with('/')) {
        return std::nullopt;
      }
      return std::string(path);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<pid_t>> cgroup_pids(const CgroupSource& source, pid_t pid) {
  auto path = unified_cgroup_path(source, pid);
  if (!path) {
    return std::nullopt;
  }
  auto text = read_file(cgroup_folder(source, *path) / "cgroup.procs");
  if (!text) {
    return std::nullopt;
  }
  std::vector<pid_t> pids;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view word = trimmed(line);
    pid_t member = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), member);
    // A line that is not a number from end to end is skipped rather than failing the call; an
    // empty file gives an empty list, not an absent one.
    if (error == std::errc() && end == word.data() + word.size() && !word.empty()) {
      pids.push_back(member);
    }
  }
  return pids;
}

std::optional<std::string> find_app_unit(const CgroupSource& source, pid_t pid) {
  auto path = unified_cgroup_path(source, pid);
  if (!path) {
    return std::nullopt;
  }
  const std::string manager = fmt::format("/user@{}.service/", source.uid);
  const auto found = path->find(manager);
  if (found == std::string::npos) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(*path).substr(found + manager.size());
  if (rest.size() <= 9 || !rest.starts_with("app.slice/")) {
    return std::nullopt;
  }
  const std::string unit(rest.substr(rest.find_last_of('/') + 1));
  if (!unit.starts_with("app-") || !(unit.ends_with(".scope") || unit.ends_with(".service"))) {
    return std::nullopt;
  }
  for (std::string_view terminal : {"terminal", "konsole", "vte-spawn"}) {
    if (unit.find(terminal) != std::string::npos) {
      return std::nullopt;
    }
  }
  auto name = live_executable_name(pid, source.proc_root);
  if (!name) {
    return std::nullopt;
  }
  // When the program's name is part of the unit's name the members are not compared, so helpers
  // with other names do not rule the unit out.
  if (folded(unit).find(folded(*name)) == std::string::npos) {
    // A unit named after something else is only this app's when nothing else runs in it.
    auto members = cgroup_pids(source, pid);
    if (!members) {
      return std::nullopt;
    }
    for (pid_t member : *members) {
      auto member_name = live_executable_name(member, source.proc_root);
      // A member whose name can't be read counts as a stranger, even if it merely ended after the
      // list was taken.
      if (!member_name || *member_name != *name) {
        return std::nullopt;
      }
    }
  }
  if (!cpu_delegated(source)) {
    return std::nullopt;
  }
  return unit;
}

}  // namespace kelo
