#include "ai/session_folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "util/directory_listing.h"

namespace kelo {

namespace {

// What changes a folder's entries' times: files and folders made, removed, moved in or out,
// written (IN_MODIFY: a transcript held open and appended to is never closed) and touched.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_EXCL_UNLINK | IN_ONLYDIR;
// A folder at the deepest level counts only by its own time, which changes with its listing.
constexpr std::uint32_t kDeepestFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kListingChanged = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr int kWalksBeforeRetry = 30;

bool hidden(std::string_view name) {
  return name.starts_with('.');
}

FileTime modification_time(const struct stat& info) {
  return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

}  // namespace

SessionFolderWatch::SessionFolderWatch(std::filesystem::path folder) : path_(std::move(folder)) {}

std::optional<FileTime> SessionFolderWatch::newest() {
  if (inotify_ && !same_folder()) {
    stop();
  }
  if (inotify_) {
    read_events();
  }
  if (inotify_ && watch_failed_) {
    stop();
    walks_before_retry_ = kWalksBeforeRetry;
  }
  if (!inotify_) {
    if (walks_before_retry_ > 0) {
      --walks_before_retry_;
      return walk();
    }
    if (!start()) {
      return walk();
    }
  }
  return answer();
}

bool SessionFolderWatch::start() {
  stop();
  // The folder itself may be a link (a user who keeps ~/.claude elsewhere); a loop fails here.
  const UniqueFd folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) {
    return false;
  }
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const int watch = inotify ? ::inotify_add_watch(inotify.get(), path_.c_str(), kFolderEvents) : -1;
  if (watch < 0) {
    walks_before_retry_ = kWalksBeforeRetry;
    return false;
  }
  inotify_ = std::move(inotify);
  root_watch_ = watch;
  watch_failed_ = false;
  folders_.emplace(watch, Folder{.path = path_.string(),
                                 .level = 0,
                                 .parent = -1,
                                 .name = {},
                                 .device = info.st_dev,
                                 .inode = info.st_ino,
                                 .newest = std::nullopt,
                                 .newest_name = {},
                                 .subfolders = {}});
  scan(watch);
  if (watch_failed_) {
    stop();
    walks_before_retry_ = kWalksBeforeRetry;
    return false;
  }
  return true;
}

void SessionFolderWatch::stop() {
  inotify_.reset();
  folders_.clear();
  root_watch_ = -1;
  answer_.reset();
  answer_stale_ = false;
  ++generation_;
}

std::optional<FileTime> SessionFolderWatch::walk() const {
  return newest_modification(path_, kSessionFolderDepth, std::numeric_limits<std::size_t>::max())
      .newest;
}

bool SessionFolderWatch::same_folder() const {
  const auto root = folders_.find(root_watch_);
  struct stat info {};
  return root != folders_.end() && ::stat(path_.c_str(), &info) == 0 &&
         info.st_dev == root->second.device && info.st_ino == root->second.inode;
}

void SessionFolderWatch::read_events() {
  alignas(inotify_event) std::array<char, 16384> buffer{};
  const std::uint64_t generation = generation_;
  while (generation == generation_) {
    const ssize_t length = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (length < 0 && errno == EINTR) {
      continue;
    }
    if (length <= 0) {
      return;  // EAGAIN: the queue is empty
    }
    std::size_t offset = 0;
    while (offset < static_cast<std::size_t>(length) && generation == generation_) {
      // The kernel pads each name so that the next event starts aligned.
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += sizeof(inotify_event) + event->len;
      apply(*event);
    }
  }
}

void SessionFolderWatch::apply(const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    // Events were lost: only a fresh walk knows the folder again.
    start();  // a folder that can't be watched now is walked by the question
    return;
  }
  const auto found = folders_.find(event.wd);
  if (found == folders_.end()) {
    return;  // a watch already dropped
  }
  const int watch = event.wd;
  const int parent = found->second.parent;
  const std::string own_name = found->second.name;
  if (event.len == 0) {
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) == 0) {
      return;
    }
    if (watch == root_watch_) {
      stop();  // the next question finds the folder again by its path
    } else if ((event.mask & IN_MOVE_SELF) == 0) {
      // Removed (its folder's IN_DELETE may come later or not at all when it was renamed over).
      drop_folder(watch, false);
      refresh_entry(parent, own_name);
    }
    return;
  }
  const std::string_view name(event.name);
  if (found->second.level < kSessionFolderDepth && !hidden(name)) {
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      const auto sub = found->second.subfolders.find(name);
      if (sub != found->second.subfolders.end()) {
        drop_folder(sub->second, false);
      }
    }
    refresh_entry(watch, name);
  }
  // A changed listing is a new time of the folder itself, an entry of the folder it lies in.
  if ((event.mask & kListingChanged) != 0 && parent >= 0) {
    refresh_entry(parent, own_name);
  }
}

void SessionFolderWatch::add_folder(int parent_watch, std::string_view name,
                                    const struct stat& info) {
  const auto parent = folders_.find(parent_watch);
  if (parent == folders_.end() || parent->second.level >= kSessionFolderDepth) {
    return;
  }
  const int level = parent->second.level + 1;
  std::string path = parent->second.path;
  path += '/';
  path += name;
  const std::uint32_t events =
      (level < kSessionFolderDepth ? kFolderEvents : kDeepestFolderEvents) | IN_DONT_FOLLOW;
  const int watch = ::inotify_add_watch(inotify_.get(), path.c_str(), events);
  if (watch < 0) {
    // ENOENT, ENOTDIR: removed or replaced since it was listed, and the event about that is
    // queued. Anything else (ENOSPC: the watch limit) leaves this folder unwatched.
    if (errno != ENOENT && errno != ENOTDIR) {
      watch_failed_ = true;
    }
    return;
  }
  if (folders_.contains(watch)) {
    // The kernel gives one watch per folder: this folder is still recorded where it was
    // before a move whose events are not read yet. An ancestor seen again (a bind mount
    // looping back) is not entered.
    for (auto above = parent; above != folders_.end();
         above = folders_.find(above->second.parent)) {
      if (above->first == watch) {
        return;
      }
    }
    drop_folder(watch, true);
  }
  folders_.find(parent_watch)->second.subfolders.insert_or_assign(std::string(name), watch);
  folders_.emplace(watch, Folder{.path = std::move(path),
                                 .level = level,
                                 .parent = parent_watch,
                                 .name = std::string(name),
                                 .device = info.st_dev,
                                 .inode = info.st_ino,
                                 .newest = std::nullopt,
                                 .newest_name = {},
                                 .subfolders = {}});
  scan(watch);
}

void SessionFolderWatch::drop_folder(int watch, bool keep_own_watch) {
  const auto found = folders_.find(watch);
  if (found == folders_.end()) {
    return;
  }
  if (const auto parent = folders_.find(found->second.parent); parent != folders_.end()) {
    auto& siblings = parent->second.subfolders;
    if (const auto self = siblings.find(found->second.name);
        self != siblings.end() && self->second == watch) {
      siblings.erase(self);
    }
  }
  std::vector<int> pending{watch};
  while (!pending.empty()) {
    const int next = pending.back();
    pending.pop_back();
    const auto folder = folders_.find(next);
    if (folder == folders_.end()) {
      continue;
    }
    for (const auto& [name, child] : folder->second.subfolders) {
      pending.push_back(child);
    }
    if (next != watch || !keep_own_watch) {
      // Fails harmlessly for a folder already gone, whose watch the kernel removed.
      ::inotify_rm_watch(inotify_.get(), next);
    }
    folders_.erase(folder);
  }
  answer_stale_ = true;
}

void SessionFolderWatch::refresh_entry(int watch, std::string_view name) {
  const auto found = folders_.find(watch);
  if (found == folders_.end() || found->second.level >= kSessionFolderDepth) {
    return;
  }
  Folder& folder = found->second;
  std::string path = folder.path;
  path += '/';
  path += name;
  struct stat info {};
  const bool exists = ::lstat(path.c_str(), &info) == 0;
  const bool is_folder = exists && S_ISDIR(info.st_mode);
  if (const auto sub = folder.subfolders.find(name); sub != folder.subfolders.end()) {
    const Folder& watched = folders_.at(sub->second);
    if (!is_folder || watched.device != info.st_dev || watched.inode != info.st_ino) {
      drop_folder(sub->second, false);
    }
  }
  if (is_folder && !folder.subfolders.contains(name)) {
    // A folder made or moved in: files may have landed in it before its watch existed.
    add_folder(watch, name, info);
  }
  if (exists) {
    note_time(watch, name, modification_time(info));
  } else if (const auto again = folders_.find(watch);
             again != folders_.end() && again->second.newest && again->second.newest_name == name) {
    scan(watch);
  }
}

void SessionFolderWatch::scan(int watch) {
  Folder& folder = folders_.at(watch);
  if (folder.level >= kSessionFolderDepth) {
    return;
  }
  folder.newest.reset();
  folder.newest_name.clear();
  answer_stale_ = true;
  // O_NOFOLLOW below the folder itself: a folder swapped for a symbolic link is not entered.
  const DirectoryHandle dir =
      open_listing(AT_FDCWD, folder.path.c_str(), folder.level > 0 ? O_NOFOLLOW : 0);
  if (!dir) {
    return;
  }
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || hidden(name)) {
      continue;
    }
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    const FileTime time = modification_time(info);
    if (!folder.newest || *folder.newest < time) {
      folder.newest = time;
      folder.newest_name = name;
    }
    if (!S_ISDIR(info.st_mode)) {
      continue;
    }
    const auto sub = folder.subfolders.find(name);
    if (sub == folder.subfolders.end()) {
      add_folder(watch, name, info);
    } else if (const Folder& watched = folders_.at(sub->second);
               watched.device != info.st_dev || watched.inode != info.st_ino) {
      drop_folder(sub->second, false);
      add_folder(watch, name, info);
    }
  }
}

void SessionFolderWatch::note_time(int watch, std::string_view name, FileTime time) {
  const auto found = folders_.find(watch);
  if (found == folders_.end()) {
    return;
  }
  Folder& folder = found->second;
  if (!folder.newest || *folder.newest < time) {
    folder.newest = time;
    folder.newest_name = name;
    if (!answer_stale_ && (!answer_ || *answer_ < time)) {
      answer_ = time;
    }
  } else if (folder.newest_name == name && time < *folder.newest) {
    scan(watch);  // the newest entry went back in time: another may be the newest now
  }
}

std::optional<FileTime> SessionFolderWatch::answer() {
  if (answer_stale_) {
    answer_.reset();
    for (const auto& [watch, folder] : folders_) {
      if (folder.newest && (!answer_ || *answer_ < *folder.newest)) {
        answer_ = folder.newest;
      }
    }
    answer_stale_ = false;
  }
  return answer_;
}

}  // namespace kelo
