#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "util/process_stat.h"

extern char** environ;

namespace kelo::testing {

/// A real child process (`sleep`) for tests that signal or renice processes. Killed and
/// reaped when the object goes, so no test leaves a process behind.
class SleepingChild {
 public:
  /// Starts `program` (looked up on PATH unless it holds a "/") with the argument 300.
  explicit SleepingChild(std::string program = "sleep") {
    char seconds[] = "300";
    char* argv[] = {program.data(), seconds, nullptr};
    if (::posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
  }
  ~SleepingChild() { end(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  std::uint64_t start_time() const { return process_start_time(pid_).value_or(0); }

  /// The state letter after a moment in which a signal sent before would have taken effect;
  /// for checking that nothing happened.
  char state_settled() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stat = read_process_stat(pid_);
    return stat ? stat->state : '?';
  }

  /// The nice value, or 99 when it can't be read.
  int nice() const {
    return read_process_stat(pid_)
        .transform([](auto s) { return static_cast<int>(s.nice); })
        .value_or(99);
  }

  /// Kills and reaps the child; its pid is then free for reuse.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  /// The state letter of /proc/<pid>/stat, waiting briefly for `expected` because a signal
  /// takes effect asynchronously. Returns the last letter seen.
  char state_becoming(char expected) const {
    char state = '?';
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (auto stat = read_process_stat(pid_)) {
        state = stat->state;
      }
      if (state == expected) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state;
  }

 private:
  pid_t pid_ = -1;
};

/// A copy of `sleep` named `name` in `folder`, so a test can run a process that the process
/// table shows as, say, "slack".
inline std::filesystem::path copy_of_sleep(const std::filesystem::path& folder,
                                           const std::string& name) {
  const std::filesystem::path copy = folder / name;
  for (const char* sleep : {"/usr/bin/sleep", "/bin/sleep"}) {
    std::error_code error;
    if (std::filesystem::copy_file(sleep, copy, std::filesystem::copy_options::overwrite_existing,
                                   error)) {
      break;
    }
  }
  return copy;
}

}  // namespace kelo::testing
