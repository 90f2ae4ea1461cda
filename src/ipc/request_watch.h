#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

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

  /// `stop` is an eventfd that wakes the thread when the watch is destroyed.
  RequestWatch(UniqueFd inotify, UniqueFd stop, std::function<void()> arrived);
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  /// Whether the watched folder is gone (removed, or replaced by another): no arrival will be
  /// reported any more, and the app must look at the folder on every pass again.
  bool lost() const { return lost_.load(); }

 private:
  void run(const std::stop_token& stop);

  UniqueFd inotify_;
  UniqueFd stop_;
  std::function<void()> arrived_;
  std::atomic<bool> lost_{false};
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace kelo
