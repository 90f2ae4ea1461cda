#include "ipc/request_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "ipc/channel_files.h"
#include "util/files.h"

namespace kelo {
namespace {

/// How often the thread checks whether it should stop while no request comes.
constexpr int kStopCheckMilliseconds = 500;

}  // namespace

std::unique_ptr<RequestWatch> RequestWatch::start(const std::filesystem::path& kelo_folder,
                                                  std::function<void()> arrived) {
  const std::filesystem::path folder = requests_folder(kelo_folder);
  // Failures are left to the file operations that follow, which report their own errors.
  (void)make_private_folder(folder);
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The tool writes `<id>.tmp` and renames it to `<id>.json`: the rename is the arrival.
  if (!inotify || ::inotify_add_watch(inotify.get(), folder.c_str(), IN_MOVED_TO) < 0) {
    return nullptr;
  }
  try {
    return std::make_unique<RequestWatch>(std::move(inotify), std::move(arrived));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

RequestWatch::RequestWatch(UniqueFd inotify, std::function<void()> arrived)
    : inotify_(std::move(inotify)),
      arrived_(std::move(arrived)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

void RequestWatch::run(std::stop_token stop) {
  alignas(inotify_event) std::array<char, 4096> events{};
  pollfd ready{inotify_.get(), POLLIN, 0};
  while (!stop.stop_requested()) {
    if (::poll(&ready, 1, kStopCheckMilliseconds) <= 0) {
      continue;
    }
    bool any = false;
    while (::read(inotify_.get(), events.data(), events.size()) > 0) {
      any = true;
    }
    if (any) {
      arrived_();
    }
  }
}

}  // namespace kelo
