#include "ipc/request_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>

#include "ipc/channel_files.h"
#include "util/directory_listing.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

std::int64_t modified_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::uint64_t age_seconds(const struct stat& info, std::uint64_t now) {
  auto modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  if (modified < 0) {
    return now;
  }
  auto when = static_cast<std::uint64_t>(modified);
  return now > when ? now - when : 0;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

/// Deepest folder inside a channel folder that is emptied before removal; anything deeper is
/// left where it is, so a crafted tree cannot exhaust the stack.
constexpr int kDeepestRemoval = 16;

/// Removes one entry of a channel folder relative to the folder's descriptor, never through a
/// path that could be redirected: a symlink goes, not its target; a folder goes with its
/// content.
void delete_entry(int directory, const std::string& name, const struct stat& info, int depth = 0) {
  if (!S_ISDIR(info.st_mode)) {
    ::unlinkat(directory, name.c_str(), 0);
    return;
  }
  if (depth < kDeepestRemoval) {
    if (DirectoryHandle listing = open_listing(directory, name.c_str(), O_NOFOLLOW)) {
      const int inner = ::dirfd(listing.get());
      while (const dirent* entry = ::readdir(listing.get())) {
        const std::string inner_name = entry->d_name;
        struct stat inner_info {};
        if (inner_name != "." && inner_name != ".." &&
            ::fstatat(inner, inner_name.c_str(), &inner_info, AT_SYMLINK_NOFOLLOW) == 0) {
          delete_entry(inner, inner_name, inner_info, depth + 1);
        }
      }
    }
  }
  ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

/// Reads a request file that `lstat` called acceptable, through a descriptor that cannot have
/// been redirected: no symlink is followed, a FIFO swapped in cannot block the open, and the
/// file must still be the same regular file within the size limit.
std::optional<std::string> read_request(int directory, const std::string& name,
                                        const struct stat& seen) {
  UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != seen.st_dev ||
      info.st_ino != seen.st_ino) {
    return std::nullopt;
  }
  // A file that grew since it was measured is refused too.
  return read_all(fd.get(), kRequestMaxBytes);
}

/// Takes the requests out of the open `requests` folder; sets `left_behind` when a request or
/// temporary file stays in it.
std::vector<Request> collect_from(DIR* listing, std::uint64_t now, bool& left_behind) {
  // A listing kept from an earlier pass reads the folder afresh from its start.
  ::rewinddir(listing);
  const int directory = ::dirfd(listing);
  std::vector<Request> found;
  std::size_t entries = 0;
  std::size_t taken = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const bool is_request = ends_with(name, ".json");
    if (!is_request && !ends_with(name, ".tmp")) {
      continue;
    }
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone meanwhile
    }
    // Whatever is not taken below counts as left behind, even when deleted as too old or
    // invalid: the next look then finds it gone.
    ++entries;
    if (!is_request) {
      if (age_seconds(info, now) > kChannelMaxAgeSeconds) {
        delete_entry(directory, name, info);
      }
      continue;
    }
    const std::string id = name.substr(0, name.size() - 5);
    const bool acceptable = S_ISREG(info.st_mode) &&
                            static_cast<std::uint64_t>(info.st_size) <= kRequestMaxBytes &&
                            valid_request_id(id) && age_seconds(info, now) <= kChannelMaxAgeSeconds;
    if (!acceptable) {
      delete_entry(directory, name, info);
      continue;
    }
    auto text = read_request(directory, name, info);
    // Deleted before it runs: a request that stayed behind would run again on the next pass.
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
      continue;
    }
    ++taken;
    if (!text) {
      continue;
    }
    auto value = parse_json(*text);
    Request request{
        .id = id, .command = {}, .arguments = nullptr, .modified_ns = modified_ns(info)};
    if (!value) {
      request.malformed = true;
    } else if (value->is_object()) {
      if (auto command = json_string(*value, "cmd")) {
        request.command = std::move(*command);
      }
      if (auto arguments = value->find("args"); arguments != value->end()) {
        request.arguments = std::move(*arguments);
      }
    }
    found.push_back(std::move(request));
  }
  left_behind = entries != taken;
  std::sort(found.begin(), found.end(), [](const Request& a, const Request& b) {
    return std::tie(a.modified_ns, a.id) < std::tie(b.modified_ns, b.id);
  });
  return found;
}

void write_reply_at(int folder, std::string_view id, const Json& reply) {
  if (!valid_request_id(id)) {
    return;
  }
  // A reply lives for a moment: the tool reads and deletes it at once, and a power loss ends the
  // waiting tool as well. It needs the rename's all-or-nothing, not a flush to the disk. It is
  // owner-only: a pairing reply holds the phone key.
  auto written = atomic_write_at(folder, std::string(id) + ".json",
                                 reply.dump(-1, ' ', false, Json::error_handler_t::replace),
                                 Durability::unflushed, 0600);
  (void)written;  // the tool times out and says so
}

/// The identity of the folder open as `fd`; all zero when it cannot be read.
FolderIdentity opened_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return {};
  }
  return {info.st_dev, info.st_ino, info.st_mode, info.st_uid};
}

/// Whether a folder kept open as `opened` is what its path leads to `now`. The open folder
/// keeps its inode in use, so no folder made later in its place can have the same identity.
bool still_there(const FolderIdentity& opened, const FolderIdentity& now) {
  return opened != FolderIdentity{} && opened == now;
}

}  // namespace

FolderIdentity folder_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return {};
  }
  return {info.st_dev, info.st_ino, info.st_mode, info.st_uid};
}

ChannelFolders channel_folders(const fs::path& kelo_folder) {
  return {folder_identity(requests_folder(kelo_folder)),
          folder_identity(replies_folder(kelo_folder))};
}

std::vector<Request> collect_requests(const fs::path& kelo_folder, std::uint64_t now) {
  auto folder = open_private_folder(requests_folder(kelo_folder), MissingFolder::fail);
  DirectoryHandle listing = folder ? list_folder(folder->release()) : nullptr;
  bool left_behind = false;
  return listing ? collect_from(listing.get(), now, left_behind) : std::vector<Request>{};
}

void write_reply(const fs::path& kelo_folder, std::string_view id, const Json& reply) {
  if (!valid_request_id(id)) {
    return;
  }
  if (auto folder = open_private_folder(replies_folder(kelo_folder), MissingFolder::create)) {
    write_reply_at(folder->get(), id, reply);
  }
}

void sweep_replies(const fs::path& kelo_folder, std::uint64_t now) {
  auto folder = open_private_folder(replies_folder(kelo_folder), MissingFolder::fail);
  DirectoryHandle listing = folder ? open_listing(folder->get(), ".", O_NOFOLLOW) : nullptr;
  if (!listing) {
    return;
  }
  const int directory = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(info.st_mode) && age_seconds(info, now) > kChannelMaxAgeSeconds) {
      ::unlinkat(directory, name.c_str(), 0);
    }
  }
}

RequestServer::RequestServer(const fs::path& kelo_folder)
    : requests_path_(requests_folder(kelo_folder)), replies_path_(replies_folder(kelo_folder)) {}

ServedRequests RequestServer::serve(std::uint64_t now, const RequestHandler& handle) {
  ServedRequests outcome;
  outcome.folders = {folder_identity(requests_path_), folder_identity(replies_path_)};
  // A kept folder is still the one that was checked when its path leads to the same folder
  // with the same permissions and owner; anything else is opened and checked anew.
  if (!requests_ || !still_there(requests_opened_, outcome.folders.requests)) {
    requests_.reset();
    auto requests = open_private_folder(requests_path_, MissingFolder::fail);
    if (!requests) {
      // No folder yet is no request yet; anything else in its place is refused.
      if (outcome.folders.requests != FolderIdentity{}) {
        outcome.refused = requests.error().message;
      }
      return outcome;
    }
    requests_opened_ = opened_identity(requests->get());
    requests_ = list_folder(requests->release());
    if (!requests_) {
      outcome.left_behind = true;
      return outcome;
    }
  }
  // Checked before any request is taken: a request whose reply could not be written would run
  // and leave its tool waiting.
  if (!replies_ || !still_there(replies_opened_, outcome.folders.replies)) {
    replies_.reset();
    auto replies = open_private_folder(replies_path_, MissingFolder::create);
    if (!replies) {
      outcome.refused = replies.error().message;
      return outcome;
    }
    replies_opened_ = opened_identity(replies->get());
    replies_ = std::move(*replies);
  }
  for (const Request& request : collect_from(requests_.get(), now, outcome.left_behind)) {
    ++outcome.served;
    if (request.command == "quit") {
      write_reply_at(replies_.get(), request.id, Json{{"ok", true}});
      outcome.quit = true;
      return outcome;
    }
    if (request.malformed) {
      write_reply_at(replies_.get(), request.id,
                     Json{{"ok", false}, {"error", std::string(kMalformedRequest)}});
      continue;
    }
    write_reply_at(replies_.get(), request.id, handle(request.command, request.arguments));
  }
  return outcome;
}

ServedRequests serve_requests(const fs::path& kelo_folder, std::uint64_t now,
                              const RequestHandler& handle) {
  return RequestServer(kelo_folder).serve(now, handle);
}

}  // namespace kelo
