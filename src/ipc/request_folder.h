#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/directory_listing.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace kelo {

/// Request files bigger than this are deleted unread.
inline constexpr std::uint64_t kRequestMaxBytes = 65536;
/// Requests (and half-written `.tmp` files) older than this are deleted; replies nobody
/// collected are swept after the same time.
inline constexpr std::uint64_t kChannelMaxAgeSeconds = 60;

/// One request taken from the `requests` folder. Its file is already deleted.
struct Request {
  std::string id;
  /// The "cmd" member when it is a string; empty otherwise (the handler then refuses it).
  std::string command;
  /// The "args" member; null when the request has none.
  Json arguments;
  std::int64_t modified_ns = 0;
  /// The file's text is not JSON (or holds a number too large to read): the request is
  /// answered with an error and reaches no handler.
  bool malformed = false;
};

/// The reply to a request whose text is not JSON.
inline constexpr std::string_view kMalformedRequest =
    "Kelo couldn't read this request: it isn't valid JSON (or holds a number too large to read).";

/// The app's side of the channel, run once per pass of the engine loop. Takes every valid
/// request out of `requests`, oldest modification time first. A request file is valid when it
/// is a regular file (never followed through a symlink) of at most 64 KiB with a valid id,
/// at most 60 seconds old (a date in the future counts as new). Invalid `.json` entries are
/// deleted and never answered; a valid one whose text is not JSON comes back marked
/// `malformed`, so that its sender hears why nothing ran. Each file is deleted
/// before its request is returned, so no request runs twice; one that cannot be deleted is
/// left out. A `.tmp` file more than 60 seconds old (a sender that died mid-write) is deleted.
/// Everything happens relative to the folder as opened: a `requests` that is a symbolic link or
/// not the user's own folder yields nothing and is left as it is.
std::vector<Request> collect_requests(const std::filesystem::path& kelo_folder, std::uint64_t now);

/// Writes `replies/<id>.json` atomically as compact JSON. Does nothing for an invalid id or a
/// `replies` that is a symbolic link or not the user's own folder; a failed write is dropped
/// (the tool then times out).
void write_reply(const std::filesystem::path& kelo_folder, std::string_view id, const Json& reply);

/// Deletes every entry of `replies` last modified more than 60 seconds before `now`: replies
/// whose tool gave up, and temporary files of writes that failed halfway. A `replies` that is a
/// symbolic link or not the user's own folder is left as it is.
void sweep_replies(const std::filesystem::path& kelo_folder, std::uint64_t now);

/// What tells a folder from the one that was there before: device, inode, type and
/// permissions, owner. All zero when nothing is there.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;

  bool operator==(const FolderIdentity&) const = default;
};

/// The identity of whatever is at `path`, not following a symbolic link there.
FolderIdentity folder_identity(const std::filesystem::path& path);

/// The identities of `requests` and `replies`: when neither changed, a serving pass finds
/// them as the last one did.
struct ChannelFolders {
  FolderIdentity requests;
  FolderIdentity replies;

  bool operator==(const ChannelFolders&) const = default;
};

ChannelFolders channel_folders(const std::filesystem::path& kelo_folder);

/// What one serving pass did.
struct ServedRequests {
  std::size_t served = 0;
  /// A "quit" request was answered; the caller now shuts the app down.
  bool quit = false;
  /// Why the channel was left alone: `requests` or `replies` is a symbolic link, not a folder
  /// or another user's. Nothing in either was read, changed or deleted.
  std::optional<std::string> refused;
  /// The channel folders as they were when the pass began.
  ChannelFolders folders;
  /// A request or temporary file was left in `requests` (one being written, one not yet old
  /// enough to go, one that could not be deleted): the next pass must look at it again, even
  /// when nothing new arrives.
  bool left_behind = false;
};

/// What the app runs for each request: its reply.
using RequestHandler = std::function<Json(std::string_view command, const Json& arguments)>;

/// Serves the request folder pass after pass, keeping `requests` and `replies` open between
/// passes. A folder is opened again, with every check of `serve_requests`, as soon as what its
/// path leads to is not the folder that was opened (another device, inode, permissions or
/// owner): a pass otherwise costs two `lstat` calls and the listing.
class RequestServer {
 public:
  explicit RequestServer(const std::filesystem::path& kelo_folder);

  /// One serving pass, as `serve_requests` describes.
  ServedRequests serve(std::uint64_t now, const RequestHandler& handle);

 private:
  std::filesystem::path requests_path_;
  std::filesystem::path replies_path_;
  /// The listing of `requests` as opened and checked, and what that folder was then.
  DirectoryHandle requests_;
  FolderIdentity requests_opened_;
  UniqueFd replies_;
  FolderIdentity replies_opened_;
};

/// Serves the request folder once: collects the requests, answers "quit" itself with
/// {"ok": true} (and stops there), answers a malformed one with an error, and hands every other
/// one to `handle`, writing its reply.
/// Serves nothing while either channel folder is refused (see `ServedRequests::refused`).
ServedRequests serve_requests(const std::filesystem::path& kelo_folder, std::uint64_t now,
                              const RequestHandler& handle);

}  // namespace kelo
