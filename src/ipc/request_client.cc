#include "ipc/request_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ipc/channel_files.h"
#include "ipc/heartbeat.h"
#include "ipc/request_folder.h"
#include "util/files.h"
#include "util/time_text.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

std::uint64_t unix_nanoseconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

/// Why the app cannot write `kelo_folder`, as a few words ("its file system is full"); absent
/// when nothing shows that it cannot.
std::optional<std::string> unwritable_reason(const fs::path& kelo_folder) {
  struct statvfs volume {};
  if (::statvfs(kelo_folder.c_str(), &volume) == 0) {
    if ((volume.f_flag & ST_RDONLY) != 0) {
      return "it is on a read-only file system";
    }
    // The blocks kept for root count for an app that runs as root.
    if ((::geteuid() == 0 ? volume.f_bfree : volume.f_bavail) == 0) {
      return "its file system is full";
    }
  }
  if (::faccessat(AT_FDCWD, kelo_folder.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::string("it can't be written (") + std::strerror(errno) + ")";
  }
  return std::nullopt;
}

/// What to say when the heartbeat is stale but the app that wrote it still runs.
std::string not_answering(const fs::path& kelo_folder, const Heartbeat& heartbeat,
                          std::uint64_t now) {
  const std::uint64_t pid = heartbeat.process ? heartbeat.process->pid : 0;
  if (auto reason = unwritable_reason(kelo_folder)) {
    return fmt::format(
        "Kelo is running (process {}) but can't write to its folder {}: {}. Make room or make "
        "the folder writable again; Kelo answers as soon as it can write there.",
        pid, kelo_folder.string(), *reason);
  }
  const std::uint64_t seconds = heartbeat.age(now).value_or(0);
  return fmt::format(
      "Kelo is running (process {}) but hasn't answered for {}: it may be stuck. Restart the "
      "app.",
      pid,
      seconds < 60 ? fmt::format("{} s", seconds)
                   : duration_text(static_cast<double>(seconds) / 60));
}

std::string request_too_long(std::size_t bytes) {
  return fmt::format(
      "the request is too long to send ({} bytes): Kelo takes requests of up to 64 KiB ({} "
      "bytes). Shorten the text you gave, such as the reason.",
      bytes, kRequestMaxBytes);
}

}  // namespace

[[nodiscard]] Result<Json> send_request(const fs::path& kelo_folder, std::string_view command,
                                        const Json& arguments, std::chrono::seconds timeout,
                                        ReplyWatching watching) {
  Json request = Json::object();
  request["cmd"] = std::string(command);
  request["args"] = arguments;
  const std::string text = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The app deletes a bigger request unread: refused here at once, not after the time-out.
  if (text.size() > kRequestMaxBytes) {
    return fail(request_too_long(text.size()));
  }

  const std::uint64_t now = unix_now();
  const auto heartbeat = read_heartbeat(kelo_folder);
  switch (app_presence(heartbeat, now)) {
    case AppPresence::not_running:
      return fail(std::string(kAppNotRunning));
    case AppPresence::not_answering:
      return fail(not_answering(kelo_folder, *heartbeat, now));
    case AppPresence::running:
      break;
  }
  const fs::path replies = replies_folder(kelo_folder);
  // Both folders are checked before anything is written: a symbolic link in the place of one
  // could send the request, or take the reply, somewhere else.
  auto requests = open_private_folder(requests_folder(kelo_folder), MissingFolder::create);
  if (!requests) {
    return fail("couldn't send the request: " + requests.error().message);
  }
  if (auto replies_open = open_private_folder(replies, MissingFolder::create); !replies_open) {
    return fail("couldn't send the request: " + replies_open.error().message);
  }

  ReplyWait reply_wait(replies, watching);
  const std::string id = make_request_id(unix_nanoseconds(), ::getpid());
  const std::string temporary = id + ".tmp";
  const std::string sent = id + ".json";
  if (auto written = write_in_place(requests->get(), temporary.c_str(), text, 0600, O_NOFOLLOW);
      !written) {
    ::unlinkat(requests->get(), temporary.c_str(), 0);
    return fail("couldn't write the request in " + requests_folder(kelo_folder).string() + ": " +
                written.error().message);
  }
  if (::renameat(requests->get(), temporary.c_str(), requests->get(), sent.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    ::unlinkat(requests->get(), temporary.c_str(), 0);
    return fail("couldn't send the request: " + reason);
  }

  if (auto reply = reply_wait.take(id + ".json", timeout)) {
    return *reply;
  }
  ::unlinkat(requests->get(), sent.c_str(), 0);
  return fail(std::string(kAppDidNotAnswer));
}

}  // namespace kelo
