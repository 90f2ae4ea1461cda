#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "ipc/reply_wait.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo {

inline constexpr std::string_view kAppNotRunning =
    "Kelo isn't running. Start the Kelo app first (it lives in the system tray).";
inline constexpr std::string_view kAppDidNotAnswer =
    "Kelo didn't answer in time. It may be busy or stuck; try again, or restart the app.";

/// Sends one command to the running app and waits for its reply: watches `replies` as
/// `watching` asks, writes `requests/<id>.tmp`, renames it to `<id>.json`, then waits for
/// `replies/<id>.json` until a whole JSON value is there or `timeout` whole seconds have passed
/// on the monotonic clock.
/// The reply is returned as it stands (an `"ok": false` reply is a reply, not an error).
/// Errors, each a sentence for the person: the request is longer than the app takes (64 KiB);
/// the app is not running (no fresh heartbeat, or its process has ended); the app runs but its
/// heartbeat is stale (it cannot write its folder, or it is stuck); the request can't be
/// written or sent; no reply came in time (the request is deleted so a late app never acts on
/// it). Nothing is written for the first three.
[[nodiscard]] Result<Json> send_request(const std::filesystem::path& kelo_folder,
                                        std::string_view command, const Json& arguments,
                                        std::chrono::seconds timeout,
                                        ReplyWatching watching = ReplyWatching::inotify);

}  // namespace kelo
