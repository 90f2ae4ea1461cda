#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai/session_folder.h"
#include "util/unique_fd.h"

struct inotify_event;

namespace kelo {

/// The newest modification time under one agent session folder, kept current from inotify
/// events. The folder is walked in full when the watch starts and after the kernel's event
/// queue overflowed, and a folder that appears inside it is walked when its watch is added
/// (files may land in it before); otherwise a question costs reading the events that arrived
/// since the last one, however large the folder's history.
///
/// The answer is the one `newest_modification(folder)` would give without a budget: the newest
/// time of any entry at most `kSessionFolderDepth` levels under the folder, hidden entries
/// skipped, symbolic links inside not followed (the folder itself may be one).
///
/// When a folder inside can't be watched (the user's inotify watch limit, max_user_watches, is
/// reached) the watch gives up and every question walks the whole folder, as a search without
/// events does; after thirty such questions it tries to watch again. Changes the kernel
/// reports no event for are not seen: writes through a shared memory mapping, and writes
/// through a hard link that lives outside the folder.
class SessionFolderWatch {
 public:
  explicit SessionFolderWatch(std::filesystem::path folder);

  /// The newest modification time under the folder now; absent when the folder can't be
  /// listed or shows no entry.
  std::optional<FileTime> newest();

  /// Handles one event as reading the queue does. An `IN_Q_OVERFLOW` event (the kernel dropped
  /// events) walks the folder again; tests feed one in here.
  void apply(const inotify_event& event);

  /// True while events keep the answer (false before the first question, while the folder is
  /// missing, and while it is walked instead).
  bool watching() const { return inotify_.valid(); }

 private:
  /// One watched folder: the session folder itself (level 0) or a folder inside it.
  struct Folder {
    std::string path;
    int level = 0;
    /// Watch of the folder it lies in; -1 for the session folder.
    int parent = -1;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    /// Newest time among its own visible entries, and the entry that has it. Folders at the
    /// deepest level are watched only because their own time counts; they keep no entries.
    std::optional<FileTime> newest;
    std::string newest_name;
    /// Watches of the folders in it, by name.
    std::map<std::string, int, std::less<>> subfolders;
  };

  /// Watches the folder and walks it. False when the folder can't be opened or a folder in it
  /// can't be watched; the caller then walks.
  bool start();
  void stop();
  std::optional<FileTime> walk() const;
  /// Whether the path still names the folder being watched.
  bool same_folder() const;
  void read_events();
  /// Adds the folder `name` inside the folder of `parent_watch` and walks it.
  void add_folder(int parent_watch, std::string_view name, const struct stat& info);
  /// Forgets a watched folder and everything watched below it.
  void drop_folder(int watch, bool keep_own_watch);
  /// Reads the entry `name` of a watched folder again after an event about it.
  void refresh_entry(int watch, std::string_view name);
  /// Lists the folder's visible entries again for its newest time; watches folders not yet
  /// watched.
  void scan(int watch);
  /// Takes a new time of the entry `name` of a watched folder.
  void note_time(int watch, std::string_view name, FileTime time);
  std::optional<FileTime> answer();

  std::filesystem::path path_;
  UniqueFd inotify_;
  int root_watch_ = -1;
  std::unordered_map<int, Folder> folders_;
  /// The answer over every folder; recomputed only after an entry's time went down or a
  /// folder was dropped.
  std::optional<FileTime> answer_;
  bool answer_stale_ = false;
  bool watch_failed_ = false;
  /// Questions left to answer by walking before watching is tried again.
  int walks_before_retry_ = 0;
  /// Counts starts and stops, so that reading a batch of events notices the watch was
  /// replaced and leaves the rest of the batch, which speaks of the old watches.
  std::uint64_t generation_ = 0;
};

}  // namespace kelo
