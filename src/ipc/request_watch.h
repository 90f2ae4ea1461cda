#pragma once

#include <filesystem>
#include <memory>

#include "ipc/request_folder.h"
#include "util/unique_fd.h"

namespace kelo {

/// Tells the app as soon as a request arrives, so that it need not wait for its next look at
/// the `requests` folder. It has no thread of its own: the thread that serves the folder waits
/// on `descriptor()` along with its other work, so an arrival wakes that thread alone.
class RequestWatch {
 public:
  /// Watches `requests` in `kelo_folder` (created when missing). None when the system cannot
  /// watch the folder; the app then finds requests on its regular looks alone.
  static std::unique_ptr<RequestWatch> start(const std::filesystem::path& kelo_folder);

  /// `watched` is the folder the watch was put on.
  RequestWatch(UniqueFd inotify, FolderIdentity watched);
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  /// Readable while the kernel holds news of the folder that `take_arrivals` has not read.
  int descriptor() const { return inotify_.get(); }

  /// Reads, without waiting, what the kernel reported since the last call: whether a request
  /// arrived (a `.json` file renamed into the folder, or closed after being written in place).
  /// A temporary file closed by its writer is no arrival: its rename is. Notes entries that
  /// came in unreported and a folder that is gone, for `quiet_since` and `lost`.
  bool take_arrivals();

  /// Whether the watched folder is gone (removed, or replaced by another): no arrival will be
  /// reported any more, and the app must look at the folder on every pass again.
  bool lost() const { return lost_; }

  /// Whether nothing can be waiting in the channel of `kelo_folder` that `last_look` (the
  /// latest serving pass) did not already see, so that a regular look may be skipped: the
  /// watch is not lost, no entry came into the folder without being reported (made by a hard
  /// link, or created and not yet closed: nothing wakes the app for those, as a request
  /// written in place is not whole before it is closed), the last look left nothing behind
  /// and refused nothing, both channel folders are still the ones it found, and `requests` is
  /// the folder being watched. Reads the kernel's news first (false when it holds an arrival),
  /// unless `news` says the caller has just taken it, and takes the note of unreported
  /// entries: call it just before the look it may save.
  enum class News {
    /// The kernel may hold news that `take_arrivals` has not read.
    unread,
    /// The caller has just read it with `take_arrivals`, or seen the descriptor with nothing
    /// to read: what comes later leaves the descriptor readable for the caller's next wait.
    taken,
  };
  bool quiet_since(const ServedRequests& last_look, const std::filesystem::path& kelo_folder,
                   News news = News::unread);

 private:
  UniqueFd inotify_;
  FolderIdentity watched_;
  bool lost_ = false;
  bool unreported_ = false;
};

}  // namespace kelo
