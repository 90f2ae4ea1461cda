#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "ipc/request_folder.h"
#include "util/unique_fd.h"

namespace kelo {

/// Tells the app as soon as a request arrives, so that it need not wait for its next look at
/// the `requests` folder: a thread of its own waits for files renamed into the folder.
class RequestWatch {
 public:
  /// Watches `requests` in `kelo_folder` (created when missing) and calls `arrived` from the
  /// watch's thread after each batch of new files. None when the system cannot watch the
  /// folder; the app then finds requests on its regular looks alone.
  static std::unique_ptr<RequestWatch> start(const std::filesystem::path& kelo_folder,
                                             std::function<void()> arrived);

  /// `stop` is an eventfd that wakes the thread when the watch is destroyed; `watched` is the
  /// folder the watch was put on.
  RequestWatch(UniqueFd inotify, UniqueFd stop, FolderIdentity watched,
               std::function<void()> arrived);
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  /// Whether the watched folder is gone (removed, or replaced by another): no arrival will be
  /// reported any more, and the app must look at the folder on every pass again.
  bool lost() const { return lost_.load(); }

  /// Whether nothing can be waiting in the channel of `kelo_folder` that `last_look` (the
  /// latest serving pass) did not already see, so that a regular look may be skipped: the
  /// watch is not lost, no entry came into the folder without being reported (made by a hard
  /// link, or created and not yet closed: nothing wakes the app for those, as a request
  /// written in place is not whole before it is closed), the last look left nothing behind
  /// and refused nothing, both channel folders are still the ones it found, and `requests` is
  /// the folder being watched. Takes the note of unreported entries: call it just before the
  /// look it may save.
  bool quiet_since(const ServedRequests& last_look, const std::filesystem::path& kelo_folder);

 private:
  void run(const std::stop_token& stop);

  UniqueFd inotify_;
  UniqueFd stop_;
  FolderIdentity watched_;
  std::function<void()> arrived_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> unreported_{false};
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace kelo
