#include "ipc/request_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ipc/channel_files.h"
#include "ipc/heartbeat.h"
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

[[nodiscard]] Result<void> write_whole(int folder, const std::string& name,
                                       std::string_view bytes) {
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return fail(std::strerror(errno));
  }
  while (!bytes.empty()) {
    ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  if (::close(fd.release()) != 0) {
    return fail(std::strerror(errno));
  }
  return {};
}

}  // namespace

[[nodiscard]] Result<Json> send_request(const fs::path& kelo_folder, std::string_view command,
                                        const Json& arguments, std::chrono::seconds timeout,
                                        ReplyWatching watching) {
  if (!heartbeat_fresh(kelo_folder, unix_now())) {
    return fail(std::string(kAppNotRunning));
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
  Json request = Json::object();
  request["cmd"] = std::string(command);
  request["args"] = arguments;
  const std::string text = request.dump(-1, ' ', false, Json::error_handler_t::replace);

  const std::string temporary = id + ".tmp";
  const std::string sent = id + ".json";
  if (auto written = write_whole(requests->get(), temporary, text); !written) {
    ::unlinkat(requests->get(), temporary.c_str(), 0);
    return fail("couldn't write the request: " + written.error().message);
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
