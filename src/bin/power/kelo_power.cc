// kelo-power: the privileged helper Kelo runs through `sudo -n` while the lid is closed.
//
// It runs as root, so it trusts nothing it is given: the environment is cleared before anything
// else, no shell is ever started, no path comes from the arguments, and only these exact
// command lines are accepted (anything else: a usage line on stderr and exit status 2):
//
//   kelo-power wake <seconds>   programs the RTC wake alarm <seconds> from now (1..31536000,
//                               plain decimal digits without sign or leading zeros): "0" into
//                               /sys/class/rtc/rtc0/wakealarm to clear the old alarm, then
//                               "+<seconds>"
//   kelo-power wake off         clears the wake alarm ("0")
//   kelo-power apply            the power savings below
//   kelo-power restore          puts back exactly what `apply` changed
//
// The savings of `apply`, each put back exactly by `restore`:
//   - CPU energy-performance preference: every CPU whose cpufreq driver lists "power" in
//     energy_performance_available_preferences gets "power" in
//     energy_performance_preference. The values it had are kept in
//     /run/kelo-power/energy_performance_preference before the first change; a second `apply`
//     keeps the values saved by the first, so `restore` gives back the user's own, and
//     `restore` removes the file once every value is back. /run is emptied at boot, when the
//     preferences return to the kernel's defaults anyway.
//
// An `apply` is all or nothing: when one CPU refuses the new value, the CPUs already changed
// are put back before it fails. Exit status: 0 success, 1 a file could not be read or written,
// 2 a refused command line.
//
// The test build (KELO_POWER_TEST_ROOT) takes one more first argument, a folder that stands in
// for "/" (a fake sysfs tree and /run); the installed program has no such argument.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace {

using kelo::UniqueFd;

/// A failure: one sentence for the administrator reading the journal of sudo's caller.
template <typename T>
using Outcome = std::expected<T, std::string>;

constexpr int kSuccess = 0;
constexpr int kWriteFailed = 1;
constexpr int kRefused = 2;

constexpr std::uint64_t kMaxWakeSeconds = 31536000;  // one year
constexpr std::string_view kPowerPreference = "power";
constexpr std::string_view kSavedPreferences = "energy_performance_preference";

[[nodiscard]] std::unexpected<std::string> failure(std::string_view what, int error_number) {
  return std::unexpected(std::string(what) + ": " + std::strerror(error_number));
}

/// Where the files are: "/" for the installed program, the test's folder for the test build.
struct Tree {
  std::string root;

  std::string wake_alarm() const { return root + "/sys/class/rtc/rtc0/wakealarm"; }
  std::string cpu_folder() const { return root + "/sys/devices/system/cpu"; }
  std::string saved_folder() const { return root + "/run/kelo-power"; }
  std::string cpu_file(unsigned cpu, std::string_view name) const {
    return cpu_folder() + "/cpu" + std::to_string(cpu) + "/cpufreq/" + std::string(name);
  }
};

/// The owner the saved folder must have: root for the installed program; the test build runs
/// as whoever runs the tests.
uid_t required_owner() {
#ifdef KELO_POWER_TEST_ROOT
  return ::geteuid();
#else
  return 0;
#endif
}

void usage() {
  std::fputs(
      "usage: kelo-power wake <seconds 1..31536000> | wake off | apply | restore\n"
      "(run by Kelo through sudo; it takes no other arguments)\n",
      stderr);
}

/// Decimal digits only, no sign, no leading zero, 1..one year.
std::optional<std::uint64_t> parse_wake_seconds(std::string_view text) {
  if (text.empty() || text.size() > 8 || text.front() == '0') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kMaxWakeSeconds) {
    return std::nullopt;
  }
  return value;
}

/// What the kernel offers as a preference word; a saved value is held to the same form.
bool plain_word(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9');
  });
}

/// Writes `text` in one write, as sysfs attributes want it. Never creates the file and never
/// follows a symlink in its last component.
[[nodiscard]] Outcome<void> write_attribute(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return failure("can't open " + path, errno);
  }
  const ssize_t written = ::write(fd.get(), text.data(), text.size());
  if (written < 0) {
    return failure("can't write " + path, errno);
  }
  if (static_cast<std::size_t>(written) != text.size()) {
    return std::unexpected("short write to " + path);
  }
  return {};
}

/// The contents of a small file opened through `open_fd`, without the trailing newline.
[[nodiscard]] Outcome<std::string> read_all(UniqueFd fd, const std::string& path) {
  if (!fd) {
    return failure("can't open " + path, errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      return failure("can't read " + path, errno);
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 65536) {
      return std::unexpected(path + " is larger than any file this helper writes");
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

[[nodiscard]] Outcome<std::string> read_attribute(const std::string& path) {
  return read_all(UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), path);
}

[[nodiscard]] Outcome<void> wake(const Tree& tree, std::optional<std::uint64_t> seconds) {
  // The kernel refuses a new alarm while an old one is armed, so clear it first.
  if (auto cleared = write_attribute(tree.wake_alarm(), "0"); !cleared || !seconds) {
    return cleared;
  }
  return write_attribute(tree.wake_alarm(), "+" + std::to_string(*seconds));
}

/// The CPUs the machine lists ("cpu0", "cpu1", ...), by number.
[[nodiscard]] Outcome<std::vector<unsigned>> list_cpus(const Tree& tree) {
  const std::string folder = tree.cpu_folder();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    return failure("can't list " + folder, errno);
  }
  std::vector<unsigned> cpus;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("cpu") || name.size() == 3 || name.size() > 8) {
      continue;
    }
    const std::string_view digits = name.substr(3);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    cpus.push_back(static_cast<unsigned>(std::stoul(std::string(digits))));
  }
  std::ranges::sort(cpus);
  return cpus;
}

bool offers_power(const Tree& tree, unsigned cpu) {
  auto available = read_attribute(tree.cpu_file(cpu, "energy_performance_available_preferences"));
  if (!available) {
    return false;  // no energy-performance preference on this CPU (or no cpufreq at all)
  }
  std::string_view rest = *available;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (rest.substr(0, end) == kPowerPreference) {
      return true;
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

/// The saved values: CPU number → the preference it had before the first `apply`.
using SavedPreferences = std::map<unsigned, std::string>;

/// The folder that keeps the saved values, opened without following a symlink and checked to
/// be a directory of the required owner that nobody else may write. With `create` a missing
/// folder is made (0700); without it a missing folder is absent, not an error.
[[nodiscard]] Outcome<std::optional<UniqueFd>> open_saved_folder(const Tree& tree, bool create) {
  const std::string path = tree.saved_folder();
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure("can't create " + path, errno);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && !create) {
      return std::optional<UniqueFd>{};
    }
    return failure("can't open " + path + " (it must be a folder, not a symlink)", errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return failure("can't inspect " + path, errno);
  }
  if (info.st_uid != required_owner() || (info.st_mode & 022) != 0) {
    return std::unexpected(path + " is not a folder that only root can change; refusing to use it");
  }
  return std::optional<UniqueFd>(std::move(fd));
}

/// Reads the saved values; absent when nothing is saved. A line that isn't "cpu<N> <word>" is
/// refused rather than written anywhere.
[[nodiscard]] Outcome<std::optional<SavedPreferences>> read_saved(const UniqueFd& folder,
                                                                  const Tree& tree) {
  const std::string path = tree.saved_folder() + "/" + std::string(kSavedPreferences);
  UniqueFd fd(::openat(folder.get(), std::string(kSavedPreferences).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return std::optional<SavedPreferences>{};
  }
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
             info.st_uid != required_owner())) {
    return std::unexpected(path + " is not a file this helper wrote; refusing to use it");
  }
  auto text = read_all(std::move(fd), path);
  if (!text) {
    return std::unexpected(text.error());
  }
  SavedPreferences saved;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t space = line.find(' ');
    const std::string_view cpu = line.substr(0, std::min(space, line.size()));
    const std::string_view value =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (!cpu.starts_with("cpu") || cpu.size() == 3 || cpu.size() > 8 ||
        !std::ranges::all_of(cpu.substr(3), [](char c) { return c >= '0' && c <= '9'; }) ||
        !plain_word(value)) {
      return std::unexpected(path + " holds a line this helper never writes; refusing it");
    }
    saved[static_cast<unsigned>(std::stoul(std::string(cpu.substr(3))))] = std::string(value);
  }
  return std::optional<SavedPreferences>(std::move(saved));
}

/// Replaces the saved values whole: a new file beside the old one, flushed, renamed over it.
[[nodiscard]] Outcome<void> write_saved(const UniqueFd& folder, const Tree& tree,
                                        const SavedPreferences& saved) {
  std::string text;
  for (const auto& [cpu, value] : saved) {
    text += "cpu" + std::to_string(cpu) + " " + value + "\n";
  }
  const std::string temporary = std::string(kSavedPreferences) + ".tmp";
  const std::string path = tree.saved_folder() + "/" + temporary;
  (void)::unlinkat(folder.get(), temporary.c_str(), 0);  // left by an interrupted run
  UniqueFd fd(::openat(folder.get(), temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return failure("can't create " + path, errno);
  }
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd.get()) != 0) {
    return failure("can't write " + path, errno);
  }
  if (::renameat(folder.get(), temporary.c_str(), folder.get(),
                 std::string(kSavedPreferences).c_str()) != 0) {
    return failure("can't save " + path, errno);
  }
  return {};
}

[[nodiscard]] Outcome<void> apply(const Tree& tree) {
  auto cpus = list_cpus(tree);
  if (!cpus) {
    return std::unexpected(cpus.error());
  }
  SavedPreferences before;  // what this run found, to undo it if a later CPU refuses
  for (unsigned cpu : *cpus) {
    if (!offers_power(tree, cpu)) {
      continue;
    }
    auto value = read_attribute(tree.cpu_file(cpu, "energy_performance_preference"));
    if (!value) {
      return std::unexpected(value.error());
    }
    if (!plain_word(*value)) {
      return std::unexpected("unexpected energy-performance preference \"" + *value + "\"");
    }
    before[cpu] = *value;
  }
  if (before.empty()) {
    return {};  // this machine offers no preference to lower
  }
  auto folder = open_saved_folder(tree, true);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  auto saved = read_saved(**folder, tree);
  if (!saved) {
    return std::unexpected(saved.error());
  }
  // The first apply saved the user's values; CPUs it did not see yet are added, none replaced.
  SavedPreferences keep = saved->value_or(SavedPreferences{});
  const std::size_t known = keep.size();
  for (const auto& [cpu, value] : before) {
    keep.emplace(cpu, value);
  }
  if (!saved->has_value() || keep.size() != known) {
    if (auto written = write_saved(**folder, tree, keep); !written) {
      return written;
    }
  }
  std::vector<unsigned> changed;
  for (const auto& [cpu, value] : before) {
    auto written =
        write_attribute(tree.cpu_file(cpu, "energy_performance_preference"), kPowerPreference);
    if (!written) {
      for (unsigned done : changed) {
        (void)write_attribute(tree.cpu_file(done, "energy_performance_preference"),
                              before.at(done));
      }
      if (!saved->has_value()) {
        (void)::unlinkat((*folder)->get(), std::string(kSavedPreferences).c_str(), 0);
      }
      return written;
    }
    changed.push_back(cpu);
  }
  return {};
}

[[nodiscard]] Outcome<void> restore(const Tree& tree) {
  auto folder = open_saved_folder(tree, false);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  if (!folder->has_value()) {
    return {};  // nothing was ever saved
  }
  auto saved = read_saved(**folder, tree);
  if (!saved) {
    return std::unexpected(saved.error());
  }
  if (!saved->has_value()) {
    return {};
  }
  // Every value is tried; the file stays while one is missing, so a later restore retries.
  std::optional<std::string> first_failure;
  for (const auto& [cpu, value] : **saved) {
    auto written = write_attribute(tree.cpu_file(cpu, "energy_performance_preference"), value);
    if (!written && !first_failure) {
      first_failure = written.error();
    }
  }
  if (first_failure) {
    return std::unexpected(*first_failure);
  }
  if (::unlinkat((*folder)->get(), std::string(kSavedPreferences).c_str(), 0) != 0) {
    return failure("can't remove the saved preferences", errno);
  }
  return {};
}

/// Runs one accepted command line; absent when the command line is refused.
std::optional<Outcome<void>> run(const Tree& tree, const std::vector<std::string_view>& words) {
  if (words.size() == 1 && words[0] == "apply") {
    return apply(tree);
  }
  if (words.size() == 1 && words[0] == "restore") {
    return restore(tree);
  }
  if (words.size() == 2 && words[0] == "wake") {
    if (words[1] == "off") {
      return wake(tree, std::nullopt);
    }
    if (auto seconds = parse_wake_seconds(words[1])) {
      return wake(tree, *seconds);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the caller's environment may steer a program running as root.
  ::clearenv();
  ::umask(077);

  std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  Tree tree;
#ifdef KELO_POWER_TEST_ROOT
  if (words.empty() || !words.front().starts_with('/')) {
    std::fputs("usage: kelo-power-testable <root folder> <command>...\n", stderr);
    return kRefused;
  }
  tree.root = std::string(words.front());
  words.erase(words.begin());
#endif

  auto outcome = run(tree, words);
  if (!outcome) {
    usage();
    return kRefused;
  }
  if (!*outcome) {
    std::fprintf(stderr, "kelo-power: %s\n", outcome->error().c_str());
    return kWriteFailed;
  }
  return kSuccess;
}
