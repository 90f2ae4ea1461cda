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

/// How long the tool looks for its reply in short steps before it watches the folder. The app
/// answers within a few milliseconds; a watch costs more than that to give up (the kernel waits
/// for a grace period when the last watch of a process goes), so only a wait that lasts sets
/// one.
inline constexpr std::chrono::milliseconds kReplyQuickLooks{16};

/// The tool's wait for one reply in the replies folder: first a few quick looks at the file,
/// then, for a reply that takes longer, a watch on the folder. The file is looked at again once
/// the watch is set and before every wait, so that a reply written in between is never missed.
class ReplyWait {
 public:
  /// Will watch `folder` (it should exist by then) as `watching` asks.
  ReplyWait(std::filesystem::path folder, ReplyWatching watching);

  /// Whether the kernel reports new replies now; false before the first wait that lasted, and
  /// when the wait polls.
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
  ReplyWatching watching_;
  UniqueFd inotify_;
  /// The folder could not be watched, or its watch is gone: the wait polls from then on.
  bool gave_up_watching_ = false;
};

}  // namespace kelo
