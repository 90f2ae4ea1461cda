#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote/remote_record.h"
#include "remote/screening.h"
#include "util/json.h"

namespace kelo {

/// Why the engine gave no answer to a phone command.
enum class EngineSilence {
  quitting,  ///< the engine channel is closed
  busy,      ///< no answer within the wait
};
using EngineAnswer = std::expected<Json, EngineSilence>;

/// How the phone thread reaches the rest of kelo-app. Both are called on the phone thread.
struct PhoneLink {
  /// Hands a screened command to the engine thread and waits for its answer.
  std::function<EngineAnswer(std::string command, Json arguments)> ask;
  /// The phone status line: a text after a failure, none once the relay confirms the
  /// subscription.
  std::function<void(std::optional<std::string> text)> status;
};

/// The relay's timing; tests shorten the back-off.
struct PhoneTiming {
  std::chrono::seconds connect_timeout{15};
  /// Each subscription lasts at most this long and is then opened again.
  std::chrono::seconds subscription_timeout{90};
  std::chrono::seconds first_back_off{5};
  std::chrono::seconds longest_back_off{120};
};

/// Set to end a phone thread; shared by the engine thread (sets it) and the phone thread. The
/// thread looks at it before each subscription, during back-off waits and about once a second
/// while subscribed: a stopped thread answers no further command, so a replaced key or a
/// `phone:off` takes effect within a second rather than when the open subscription runs out.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

/// Why a relay address may not be used: `http://` is accepted only for a loopback host
/// (127.0.0.0/8, ::1, localhost), everything else must be `https://`. None when it may.
std::optional<std::string> refused_server(std::string_view server);

/// Starts the detached thread `kelo-remote` for the Kelo folder `folder` when `remote.json`
/// is enabled and its key decodes to 32 bytes. Returns its stop flag; none when phone control
/// is off or the thread could not be started. A server `refused_server` turns down gets its
/// reason as the status line, and the thread ends at once. Every thread started screens against
/// `memories`, which must outlive it (tests give each case its own).
std::optional<StopFlag> start_phone_thread(const std::filesystem::path& folder, PhoneLink link,
                                           PhoneTiming timing = {},
                                           CheckMemories& memories = process_check_memories());

}  // namespace kelo
