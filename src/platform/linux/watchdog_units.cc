/*
 * Builds the texts and paths of the watchdog units and the autostart entry, and runs systemctl as
 * a child process. Program paths pass through one of two quoting functions before they enter a
 * text, because systemd and desktop launchers escape differently. `run_systemctl` spawns the
 * child, drains its two output pipes and then waits for it, all against a single deadline;
 * `systemctl` sits on top and turns an unsuccessful exit into an error. Nothing is kept between
 * calls.
 */
#include "platform/linux/watchdog_units.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/home.h"
#include "util/unique_fd.h"

extern char** environ;

namespace kelo {

namespace fs = std::filesystem;

namespace {

// Asks `replacement` about each character; an empty answer means the character is copied as it is.
// The surrounding quotes are added here, so the callbacks only deal with what lies between them.
std::string escaped(std::string_view text, std::string_view (*replacement)(char)) {
  std::string result = "\"";
  for (char c : text) {
    std::string_view replaced = replacement(c);
    if (replaced.empty()) {
      result += c;
    } else {
      result += replaced;
    }
  }
  result += '"';
  return result;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  // For " ab\n" the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1 =
  // 2. The early return above covers text that is all white space, where this sum would have no
  // positions to work with.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

fs::path home() {
  return home_folder().value_or(fs::path("."));
}

}  // namespace

[[nodiscard]] Result<fs::path> program_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(error.message());
  }
  const fs::path app = self.parent_path() / "kelo-app";
  // An error from `exists` also reads as "not there", so the running executable is the fallback in
  // that case too.
  if (fs::exists(app, error)) {
    return app;
  }
  return self;
}

// For example, /opt/50%/$x becomes "/opt/50%%/$$x", quotes included.
std::string quoted_for_unit(std::string_view path) {
  return escaped(path, [](char c) -> std::string_view {
    switch (c) {
      case '\\':
        return "\\\\";
      case '"':
        return "\\\"";
      case '%':
        return "%%";  // a specifier otherwise
      case '$':
        return "$$";  // an environment variable otherwise
      default:
        return {};
    }
  });
}

std::string quoted_for_desktop_entry(std::string_view path) {
  return escaped(path, [](char c) -> std::string_view {
    switch (c) {
      case '\\':
        return "\\\\";
      case '"':
        return "\\\"";
      case '`':
        return "\\`";
      case '$':
        return "\\$";
      // A lone "%" starts a field code, which launchers expand or drop: "/opt/a%bc" would
      // start "/opt/ac".
      case '%':
        return "%%";
      default:
        return {};
    }
  });
}

std::string watchdog_service_text(std::string_view program) {
  return fmt::format(
      "[Unit]\n"
      "Description=Kelo watchdog: puts apps and settings back if Kelo stops unexpectedly\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart={} watchdog\n",
      quoted_for_unit(program));
}

std::string watchdog_timer_text() {
  // The two triggers work together: OnBootSec gives the first run, and OnUnitActiveSec counts a
  // minute from the service's last start, so it can only repeat a run that has happened.
  // AccuracySec lets systemd start a run up to 10 seconds late.
  return "[Unit]\n"
         "Description=Run the Kelo watchdog every minute\n"
         "\n"
         "[Timer]\n"
         "OnBootSec=1min\n"
         "OnUnitActiveSec=1min\n"
         "AccuracySec=10s\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

std::string autostart_entry_text(std::string_view program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kelo\n"
      "Comment=Keep the laptop awake with the lid closed while AI agents work\n"
      "Exec={}\n"
      "Icon=kelo\n"
      "Terminal=false\n"
      "Categories=Utility;\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quoted_for_desktop_entry(program));
}

fs::path systemd_user_folder() {
  return home() / ".config" / "systemd" / "user";
}

fs::path autostart_folder() {
  return home() / ".config" / "autostart";
}

[[nodiscard]] Result<SystemctlRun> run_systemctl(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds limit) {
  // Reading and waiting share this one deadline, so time spent on the pipes is taken off the time
  // left for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  int output_pipe[2];
  int error_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
    return fail(Error::from_errno("systemctl"));
  }
  // Each pipe gets its owners at once, so a failure to make the second one still closes the first.
  // All four ends are close-on-exec; the child keeps only the copies that the dup2 actions make as
  // its standard output and error.
  UniqueFd output_read(output_pipe[0]), output_write(output_pipe[1]);
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    return fail(Error::from_errno("systemctl"));
  }
  UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, error_write.get(), STDERR_FILENO);

  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // `argv` points into the strings of `words`, so `words` must not grow or change from here until
  // the spawn is done.
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "systemctl", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // `posix_spawnp` returns the error number itself, so the message is made from its result and not
  // from `errno`.
  if (spawned != 0) {
    return fail(Error::format("systemctl: {}", std::strerror(spawned)));
  }
  // Our copies of the write ends must go before reading: while one is open, `read` would never
  // report the end of the output, and the loop would run until the deadline.
  output_write.reset();
  error_write.reset();

  // Both pipes are drained together: a child that fills one while we wait on the other
  // would never finish.
  SystemctlRun run;
  std::array<pollfd, 2> pipes{pollfd{output_read.get(), POLLIN, 0},
                              pollfd{error_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.output, &run.errors};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const int ready = ::poll(pipes.data(), pipes.size(), static_cast<int>(left().count()));
    if (ready == 0) {
      break;  // out of time; the wait below ends the child
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Any other poll failure gives up on the output, but the child must still be waited for
      // below.
      break;
    }
    for (size_t i = 0; i < pipes.size(); ++i) {
      // A closed pipe may report only POLLHUP, so any event leads to a read, which then returns 0
      // and marks the end.
      if (pipes[i].fd < 0 || pipes[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t count = ::read(pipes[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // `poll` skips negative descriptors, so the finished pipe is out of the set while the
        // other goes on; the `UniqueFd` still closes the real descriptor.
        pipes[i].fd = -1;
        --open_pipes;
      }
    }
  }
  const auto status = wait_or_kill(child, left());
  if (!status) {
    return fail(Error::format("systemctl {}: it didn't finish in time and was stopped",
                              fmt::join(arguments, " ")));
  }
  // A child ended by signal 9 gives 128 + 9 = 137, as a shell reports it, so death by a signal is
  // never taken for success.
  run.exit_status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  return run;
}

[[nodiscard]] Result<void> systemctl(const std::vector<std::string>& arguments) {
  auto run = run_systemctl(arguments);
  if (!run) {
    return fail(run.error());
  }
  if (run->exit_status != 0) {
    return fail(Error::format("systemctl {}: {}", fmt::join(arguments, " "), trimmed(run->errors)));
  }
  return {};
}

}  // namespace kelo
