#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/json.h"
#include "util/unique_fd.h"

namespace kelo {

/// How the tool learns that its reply has come.
enum class ReplyWatching {
  /// The kernel reports files written or renamed into the replies folder; polling when inotify
  /// cannot be had or the folder cannot be watched.
  inotify,
  /// A look at the reply file every `kReplyPollInterval`.
  poll,
};

/// How often the tool looks for its reply when it cannot watch for it.
inline constexpr std::chrono::milliseconds kReplyPollInterval{40};

/// The tool's wait for one reply in the replies folder. Made before the request is sent, so
/// that a reply written at once is reported to the watch; and the file is looked at before
/// every wait, so that a reply already there is never missed.
class ReplyWait {
 public:
  /// Watches `folder` (it should exist) as `watching` asks.
  ReplyWait(const std::filesystem::path& folder, ReplyWatching watching);

  /// Whether the kernel reports new replies; false when the wait polls.
  bool watched() const { return inotify_.valid(); }

  /// The reply `<folder>/<file_name>` once a whole JSON value is there (the file is then
  /// deleted); absent when `timeout` whole seconds pass first on the monotonic clock. Text that
  /// does not parse counts as not there yet.
  std::optional<Json> take(std::string_view file_name, std::chrono::seconds timeout);

 private:
  /// Sleeps until the folder changes or `limit` has passed; stops watching when the watch
  /// is gone.
  void wait(std::chrono::steady_clock::duration limit);

  std::filesystem::path folder_;
  UniqueFd inotify_;
};

}  // namespace kelo
