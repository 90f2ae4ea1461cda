#include "ipc/reply_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "util/files.h"

namespace kelo {

using namespace std::chrono_literals;

namespace {

// The app renames a whole reply into place; a writer that fills the file where it lies is
// reported when it closes the file.
constexpr std::uint32_t kReplyEvents =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

UniqueFd watch_folder(const std::filesystem::path& folder) {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify || ::inotify_add_watch(inotify.get(), folder.c_str(), kReplyEvents) < 0) {
    return {};
  }
  return inotify;
}

}  // namespace

ReplyWait::ReplyWait(std::filesystem::path folder, ReplyWatching watching)
    : folder_(std::move(folder)), watching_(watching) {}

std::optional<Json> ReplyWait::take(std::string_view file_name, std::chrono::seconds timeout) {
  const std::filesystem::path path = folder_ / std::string(file_name);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= timeout) {
      return std::nullopt;
    }
    if (auto text = read_file(path)) {
      if (auto reply = parse_json(*text)) {
        ::unlink(path.c_str());
        return *reply;
      }
    }
    if (elapsed < kReplyQuickLooks) {
      // Fine steps while a prompt answer is due, coarser ones after.
      std::this_thread::sleep_for(elapsed < kReplyQuickLooks / 4 ? 200us : 1ms);
    } else if (watching_ == ReplyWatching::inotify && !inotify_ && !gave_up_watching_) {
      // Then look once more before waiting: the reply may have come before the watch.
      inotify_ = watch_folder(folder_);
      gave_up_watching_ = !inotify_;
    } else {
      wait(timeout - elapsed);
    }
  }
}

void ReplyWait::wait(std::chrono::steady_clock::duration limit) {
  if (!inotify_) {
    std::this_thread::sleep_for(kReplyPollInterval);
    return;
  }
  // Rounded up, so that the last moments before the limit are not spent spinning.
  const auto milliseconds = std::min<long long>(
      std::chrono::ceil<std::chrono::milliseconds>(limit).count(), std::numeric_limits<int>::max());
  pollfd ready{inotify_.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(milliseconds)) <= 0) {
    return;
  }
  alignas(inotify_event) std::array<char, 4096> events{};
  bool watch_gone = false;
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), events.data(), events.size());
    if (got <= 0) {
      break;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, events.data() + at, sizeof event);
      // A folder moved or deleted reports nothing more about the path the reply comes to.
      if ((event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) != 0) {
        watch_gone = true;
      }
      at += sizeof(inotify_event) + event.len;
    }
  }
  if (watch_gone) {
    inotify_.reset();
    gave_up_watching_ = true;
  }
}

}  // namespace kelo
