#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "util/process_stat.h"

extern char** environ;

namespace kelo::testing {

/// A real child process (`sleep`) for tests that signal or renice processes. Killed and
/// reaped when the object goes, so no test leaves a process behind.
class SleepingChild {
 public:
  SleepingChild() {
    char program[] = "sleep";
    char seconds[] = "300";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
  }
  ~SleepingChild() { end(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  std::uint64_t start_time() const { return process_start_time(pid_).value_or(0); }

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

}  // namespace kelo::testing
