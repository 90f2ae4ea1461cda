#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo::testing {

/// Copies `source` (following links) to `target` and makes it executable: a real program under
/// the name a test needs ("claude", "slack").
inline std::filesystem::path copy_program(const std::filesystem::path& source,
                                          const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(std::filesystem::canonical(source), target,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(
      target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  return target;
}

/// A program to run: the file, its whole argument list (argv[0] included) and its folder.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd = std::nullopt;
};

/// Real child processes for a test. Each starts in its own process group, which is killed and
/// reaped with everything in it when the object goes; the test process becomes a subreaper so
/// that grandchildren orphaned by the kill are reaped here too and none is left behind.
class SpawnedProcesses {
 public:
  struct Started {
    pid_t pid = 0;
    pid_t child_pid = 0;  ///< the process `pid` started itself, when one was asked for
  };

  SpawnedProcesses() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SpawnedProcesses() {
    for (pid_t group : groups_) {
      ::kill(-group, SIGKILL);
    }
    for (pid_t group : groups_) {
      for (;;) {
        if (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
          continue;
        }
        break;
      }
    }
  }
  SpawnedProcesses(const SpawnedProcesses&) = delete;
  SpawnedProcesses& operator=(const SpawnedProcesses&) = delete;

  /// Starts `launch`; with `child`, the new process first starts `child` as its own child.
  /// Returns once both run their programs.
  Started start(const Launch& launch, const std::optional<Launch>& child = std::nullopt) {
    Prepared parent_args(launch);
    std::optional<Prepared> child_args;
    if (child) {
      child_args.emplace(*child);
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      pid_t grandchild = 0;
      if (child_args) {
        grandchild = ::fork();
        if (grandchild == 0) {
          child_args->exec();
        }
      }
      (void)!::write(report[1], &grandchild, sizeof grandchild);
      parent_args.exec();
    }
    ::setpgid(pid, pid);
    groups_.push_back(pid);
    ::close(report[1]);
    Started started{pid, 0};
    if (::read(report[0], &started.child_pid, sizeof started.child_pid) !=
        sizeof started.child_pid) {
      started.child_pid = 0;
    }
    ::close(report[0]);
    wait_for_program(pid, launch.program);
    if (child) {
      wait_for_program(started.child_pid, child->program);
    }
    return started;
  }

 private:
  /// Everything exec needs, built before the fork: the child may only make async-signal-safe
  /// calls.
  struct Prepared {
    explicit Prepared(const Launch& launch)
        : program(launch.program.string()),
          args(launch.args),
          cwd(launch.cwd ? launch.cwd->string() : std::string()) {
      for (std::string& arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
    }
    [[noreturn]] void exec() {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        ::_exit(126);
      }
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::vector<char*> argv;
  };

  /// Waits until `pid` runs `program` with its command line in place: the executable link
  /// changes early in an exec, before the new program's arguments can be read.
  static void wait_for_program(pid_t pid, const std::filesystem::path& program) {
    const auto expected = std::filesystem::canonical(program);
    const auto folder = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      std::ifstream command_line(folder + "/cmdline");
      if (std::filesystem::read_symlink(folder + "/exe", error) == expected &&
          command_line.peek() != std::ifstream::traits_type::eof()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("process " + std::to_string(pid) + " did not start " +
                             program.string());
  }

  std::vector<pid_t> groups_;
};

}  // namespace kelo::testing
