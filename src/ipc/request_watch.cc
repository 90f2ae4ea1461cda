#include "ipc/request_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "ipc/channel_files.h"
#include "util/files.h"

namespace kelo {

std::unique_ptr<RequestWatch> RequestWatch::start(const std::filesystem::path& kelo_folder) {
  const std::filesystem::path folder = requests_folder(kelo_folder);
  // A symbolic link or another user's folder in its place is not watched; the regular looks
  // refuse it and say so.
  auto opened = open_private_folder(folder, MissingFolder::create);
  if (!opened) {
    return nullptr;
  }
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) {
    return nullptr;
  }
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The tool writes `<id>.tmp` and renames it to `<id>.json`: the rename is the arrival. A
  // writer that writes the request file in place is seen when it closes the file. Anything
  // else that makes an entry (a hard link) is only noted, for the next regular look.
  if (!inotify || ::inotify_add_watch(
                      inotify.get(), folder.c_str(),
                      IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DONT_FOLLOW | IN_ONLYDIR) < 0) {
    return nullptr;
  }
  // The folder could have been replaced between the open and the watch: then the path leads
  // to another folder than the one described, and the app keeps looking on its own.
  const FolderIdentity watched{info.st_dev, info.st_ino, info.st_mode, info.st_uid};
  return std::make_unique<RequestWatch>(std::move(inotify), watched);
}

RequestWatch::RequestWatch(UniqueFd inotify, FolderIdentity watched)
    : inotify_(std::move(inotify)), watched_(watched) {}

bool RequestWatch::take_arrivals() {
  bool arrived = false;
  alignas(inotify_event) std::array<char, 4096> events{};
  ssize_t got = 0;
  while ((got = ::read(inotify_.get(), events.data(), events.size())) > 0) {
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      at += sizeof(inotify_event) + event->len;
      // The kernel drops the watch when the folder is deleted: nothing more will come.
      if ((event->mask & IN_IGNORED) != 0) {
        lost_ = true;
        arrived = true;
      }
      if ((event->mask & IN_CREATE) != 0) {
        unreported_ = true;
      } else if ((event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0 && event->len > 0) {
        // Only a request file is served; a temporary one closed by its writer is not whole
        // until it is renamed, and a look now would find it left behind.
        const std::string_view name(event->name);
        arrived = arrived || name.ends_with(".json");
      } else if ((event->mask & IN_Q_OVERFLOW) != 0) {
        arrived = true;
        unreported_ = true;
      }
    }
  }
  return arrived;
}

bool RequestWatch::quiet_since(const ServedRequests& last_look,
                               const std::filesystem::path& kelo_folder, News news) {
  // News still queued is read first: an arrival in it is served by the look this asks for.
  if ((news == News::unread && take_arrivals()) || lost_ || std::exchange(unreported_, false) ||
      last_look.left_behind || last_look.refused) {
    return false;
  }
  // Two lstat calls in place of a listing. A parent folder moved away leaves the path leading
  // to another folder than the watched one, whose arrivals nothing would report.
  const ChannelFolders now = channel_folders(kelo_folder);
  return now == last_look.folders && now.requests == watched_;
}

}  // namespace kelo
