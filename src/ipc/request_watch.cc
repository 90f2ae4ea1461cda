#include "ipc/request_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "ipc/channel_files.h"
#include "util/files.h"

namespace kelo {

std::unique_ptr<RequestWatch> RequestWatch::start(const std::filesystem::path& kelo_folder,
                                                  std::function<void()> arrived) {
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
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) {
    return nullptr;
  }
  try {
    return std::make_unique<RequestWatch>(std::move(inotify), std::move(stop), watched,
                                          std::move(arrived));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

RequestWatch::RequestWatch(UniqueFd inotify, UniqueFd stop, FolderIdentity watched,
                           std::function<void()> arrived)
    : inotify_(std::move(inotify)),
      stop_(std::move(stop)),
      watched_(watched),
      arrived_(std::move(arrived)),
      thread_([this](const std::stop_token& stop_token) { run(stop_token); }) {}

bool RequestWatch::quiet_since(const ServedRequests& last_look,
                               const std::filesystem::path& kelo_folder) {
  if (lost() || unreported_.exchange(false) || last_look.left_behind || last_look.refused) {
    return false;
  }
  // Two lstat calls in place of a listing. A parent folder moved away leaves the path leading
  // to another folder than the watched one, whose arrivals nothing would report.
  const ChannelFolders now = channel_folders(kelo_folder);
  return now == last_look.folders && now.requests == watched_;
}

void RequestWatch::run(const std::stop_token& stop) {
  // The watch's destruction asks the thread to stop; the eventfd wakes its wait at once, so the
  // thread sleeps in poll without a time-out while no request comes.
  const std::stop_callback wake(stop, [fd = stop_.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  alignas(inotify_event) std::array<char, 4096> events{};
  std::array<pollfd, 2> ready{{{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
  while (!stop.stop_requested()) {
    if (::poll(ready.data(), ready.size(), -1) <= 0 || (ready[0].revents & POLLIN) == 0) {
      continue;
    }
    bool any = false;
    ssize_t got = 0;
    while ((got = ::read(inotify_.get(), events.data(), events.size())) > 0) {
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
        // The kernel drops the watch when the folder is deleted: nothing more will come.
        if ((event->mask & IN_IGNORED) != 0) {
          lost_.store(true);
        }
        if ((event->mask & IN_CREATE) != 0) {
          unreported_.store(true);
        } else {
          any = true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    if (any) {
      arrived_();
    }
  }
}

}  // namespace kelo
