#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/process_stat.h"
#include "util/unique_fd.h"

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

/// A real multi-threaded child (tests/helpers/threaded_child.cc, copied under `name` into
/// `folder`) that starts one more thread, from its main thread, whenever asked. Killed and
/// reaped when the object goes.
class ThreadedChild {
 public:
  ThreadedChild(const std::filesystem::path& folder, const std::string& name, int threads) {
    program_ = folder / name;
    std::error_code error;
    std::filesystem::copy_file(KELO_THREADED_CHILD, program_,
                               std::filesystem::copy_options::overwrite_existing, error);
    int ends[2] = {-1, -1};
    if (error || ::pipe2(ends, O_CLOEXEC) != 0) {
      return;
    }
    UniqueFd read_end(ends[0]);
    input_.reset(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    std::string count = std::to_string(threads);
    std::string path = program_.string();
    char* argv[] = {path.data(), count.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    wait_for_threads(threads + 1);
  }
  ~ThreadedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ThreadedChild(const ThreadedChild&) = delete;
  ThreadedChild& operator=(const ThreadedChild&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& program() const { return program_; }
  std::uint64_t start_time() const { return process_start_time(pid_).value_or(0); }

  /// The thread ids, main thread included.
  std::vector<pid_t> threads() const {
    std::vector<pid_t> ids;
    std::error_code error;
    for (std::filesystem::directory_iterator item("/proc/" + std::to_string(pid_) + "/task", error);
         !error && item != std::filesystem::directory_iterator(); item.increment(error)) {
      ids.push_back(std::stoi(item->path().filename().string()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  /// Asks the main thread for one more thread and waits until it runs.
  void start_thread() {
    const auto count = threads().size();
    char byte = 1;
    (void)!::write(input_.get(), &byte, 1);
    wait_for_threads(count + 1);
  }

 private:
  void wait_for_threads(std::size_t count) const {
    for (int attempt = 0; attempt < 400 && pid_ > 0 && threads().size() < count; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::filesystem::path program_;
  pid_t pid_ = -1;
  UniqueFd input_;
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
