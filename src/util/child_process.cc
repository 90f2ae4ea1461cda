#include "util/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "util/unique_fd.h"

extern char** environ;

namespace kelo {
namespace {

/// posix_spawnattr_t with its destroy call.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

/// posix_spawn_file_actions_t with its destroy call.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

/// Starts the program; `quiet` puts its standard streams on /dev/null.
[[nodiscard]] Result<pid_t> spawn_program(const std::vector<std::string>& argv, bool quiet) {
  if (argv.empty()) {
    return fail("No program to start.");
  }
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  SpawnActions actions;
  if (quiet) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      const int error = posix_spawn_file_actions_addopen(
          &actions.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      if (error != 0) {
        return fail(Error::from_errno(fmt::format("Couldn't start {}", argv[0]), error));
      }
    }
  }
  // The calling thread may block signals (the engine thread does): the child must not inherit
  // that, nor any handler of ours.
  SpawnAttributes spawn;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, arguments[0], &actions.actions, &spawn.attributes,
                                 arguments.data(), environ);
  if (error != 0) {
    return fail(Error::from_errno(fmt::format("Couldn't start {}", argv[0]), error));
  }
  return pid;
}

/// Reaps `pid`; its wait status, or absent when it cannot be waited for.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return status;
}

/// Waits until `pid` has ended or `limit` has passed; true when it ended. Without pidfds (an old
/// kernel) it waits without a limit.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd ready{pidfd.get(), POLLIN, 0};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int result = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (result > 0) {
      return true;
    }
    if (result == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

[[nodiscard]] Result<void> start_detached(const std::vector<std::string>& argv) {
  auto pid = spawn_program(argv, false);
  if (!pid) {
    return fail(pid.error());
  }
  try {
    std::thread([pid = *pid] { (void)reap(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child stays a zombie until Kelo ends; it was started all the same.
  }
  return {};
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (program.empty() || program.find('/') != std::string_view::npos || path == nullptr) {
    return false;
  }
  std::string_view rest(path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry means the current folder, as for the shell.
    const std::string file =
        fmt::format("{}/{}", folder.empty() ? std::string_view(".") : folder, program);
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(colon + 1);
  }
}

std::optional<int> run_and_wait(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit) {
  auto pid = spawn_program(argv, true);
  if (!pid) {
    return std::nullopt;
  }
  const auto status = wait_or_kill(*pid, limit);
  if (!status || !WIFEXITED(*status)) {
    return std::nullopt;
  }
  return WEXITSTATUS(*status);
}

std::optional<int> wait_or_kill(pid_t pid, std::chrono::milliseconds limit) {
  if (!wait_for_end(pid, limit)) {
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    return std::nullopt;
  }
  return reap(pid);
}

}  // namespace kelo
