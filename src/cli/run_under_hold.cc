#include "cli/run_under_hold.h"

#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/request_client.h"

extern char** environ;

namespace kelo::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kRunRequestTimeout = 5s;

/// Leading "--" words are skipped: `kelo run -- -- make` runs make.
Arguments command_words(const Arguments& rest) {
  std::size_t first = 0;
  while (first < rest.size() && rest[first] == "--") {
    ++first;
  }
  return Arguments(rest.begin() + static_cast<std::ptrdiff_t>(first), rest.end());
}

/// Takes a hold for `pid`; returns its id, or the reason it could not be taken.
[[nodiscard]] Result<std::string> take_hold(const std::filesystem::path& folder,
                                            const std::string& reason, pid_t pid) {
  auto reply =
      send_request(folder, "hold", Json{{"reason", reason}, {"pid", pid}}, kRunRequestTimeout);
  if (!reply) {
    return fail(reply.error());
  }
  if (json_bool(*reply, "ok") == false) {
    return fail(json_string(*reply, "error").value_or("Kelo refused the hold"));
  }
  std::optional<std::string> id;
  if (reply->is_object() && reply->contains("hold")) {
    id = json_string(reply->at("hold"), "id");
  }
  if (!id) {
    return fail("Kelo's reply named no hold");
  }
  return *id;
}

void release_hold(const std::filesystem::path& folder, const std::optional<std::string>& id) {
  if (id) {
    auto ignored = send_request(folder, "release", Json{{"id", *id}}, kRunRequestTimeout);
    (void)ignored;
  }
}

/// While the command runs, Ctrl-C and Ctrl-\ are for it: the tool outlives them to release
/// its hold and report the command's status.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &interrupt_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

/// Starts `words` with the tool's standard streams; the child gets the default dispositions
/// of the signals the tool ignores meanwhile.
[[nodiscard]] Result<pid_t> start(const Arguments& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGINT);
  ::sigaddset(&defaults, SIGQUIT);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int error = ::posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return fail(fmt::format("couldn't start {}: {}", words[0], std::strerror(error)));
  }
  return child;
}

/// An ended command's exit status, or 128 plus the signal that killed it.
int exit_status_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + WTERMSIG(status);
}

}  // namespace

bool run_has_program(const Arguments& rest) {
  return !command_words(rest).empty();
}

[[nodiscard]] Result<int> run_under_hold(const std::filesystem::path& folder,
                                         const Arguments& rest) {
  const Arguments words = command_words(rest);
  const std::string reason = "Running " + std::filesystem::path(words[0]).filename().string();

  std::optional<std::string> own_hold;
  if (auto hold = take_hold(folder, reason, ::getpid())) {
    own_hold = *hold;
  } else {
    std::fprintf(stderr, "kelo: not keeping awake (%s); running anyway\n",
                 hold.error().message.c_str());
  }

  IgnoreTerminalSignals while_running;
  auto child = start(words);
  if (!child) {
    release_hold(folder, own_hold);
    return fail(child.error());
  }

  // The hold moves to the child, so it lasts exactly as long as the command even if this
  // tool is killed.
  std::optional<std::string> child_hold;
  if (own_hold) {
    if (auto hold = take_hold(folder, reason, *child)) {
      child_hold = *hold;
    }
    release_hold(folder, own_hold);
  }

  // Only the command's end counts: a command stopped by Ctrl-Z or SIGSTOP still lives and may
  // be continued, so the hold stays and the wait goes on.
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0) {
    if (errno != EINTR) {
      Error error = Error::from_errno(fmt::format("couldn't wait for {}", words[0]));
      release_hold(folder, child_hold);
      return fail(error);
    }
  }
  release_hold(folder, child_hold);
  return exit_status_of(status);
}

}  // namespace kelo::cli
