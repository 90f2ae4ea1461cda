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
#include "util/unique_fd.h"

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

/// Ends a phone thread; shared by the engine thread, which asks, and the phone thread. The
/// thread looks before each subscription and before each command, and a stop wakes it from
/// its waits (on the relay's stream and between subscriptions) at once: a stopped thread
/// answers no further command, so a replaced key or a `phone:off` takes effect at once rather
/// than when the open subscription runs out.
class PhoneStop {
 public:
  PhoneStop();

  /// Asks the thread to end. Safe from any thread, and more than once.
  void request();
  bool requested() const { return requested_.load(); }
  /// Readable from the first `request` on (an eventfd that is never read); -1 when none could
  /// be made, and the thread then looks at `requested` once a second while it waits.
  int wake_fd() const { return wake_.get(); }

 private:
  std::atomic<bool> requested_{false};
  UniqueFd wake_;
};
using StopFlag = std::shared_ptr<PhoneStop>;

/// Whether `address` is `https://` with something after it, or `http://` to a loopback host
/// (127.0.0.0/8, ::1, localhost), which only this machine can serve.
bool https_or_loopback(std::string_view address);

/// Why a relay address may not be used: it must pass `https_or_loopback`. None when it may.
std::optional<std::string> refused_server(std::string_view server);

/// Starts the detached thread `kelo-remote` for the Kelo folder `folder` when `remote.json`
/// is enabled, its key decodes to 32 bytes and it has a phone page address (without one no
/// phone can be paired, so the relay is not asked). Returns its stop flag; none when phone
/// control is off or the thread could not be started. Until the first message gives a cursor,
/// the thread asks the relay for the messages since it began; the ids of the commands it
/// accepts are kept in `remote-seen.json`, so none runs twice across restarts. A server
/// `refused_server` turns down gets its reason as the status line, and the thread ends at once.
/// Every thread started screens against `memories`, which must outlive it (tests give each case its
/// own).
std::optional<StopFlag> start_phone_thread(const std::filesystem::path& folder, PhoneLink link,
                                           PhoneTiming timing = {},
                                           CheckMemories& memories = process_check_memories());

}  // namespace kelo
