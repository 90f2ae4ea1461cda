#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/phone_crypto.h"
#include "util/guarded.h"
#include "util/json.h"

namespace kelo {

/// How long an accepted command's id is remembered: longer than the longest age a message may
/// have, so a copy is always recognised.
inline constexpr std::uint64_t kSeenIdSeconds = 10860;
/// At most this many commands are accepted within this many seconds.
inline constexpr std::size_t kMaxCommandsPerWindow = 30;
inline constexpr std::uint64_t kRateWindowSeconds = 60;

/// A command's id `n` is 1 to this many bytes.
inline constexpr std::size_t kLongestCommandId = 64;

/// (command id, Unix seconds when accepted).
using SeenId = std::pair<std::string, std::uint64_t>;

/// What the phone thread remembers of accepted commands, for the whole life of the process
/// (every phone thread started one after another shares it).
struct CheckMemory {
  /// Oldest first.
  std::deque<SeenId> seen_ids;
  /// Unix seconds of each accepted command, oldest first.
  std::deque<std::uint64_t> accept_times;
  /// The ids kept by an earlier kelo-app have been added to `seen_ids`.
  bool kept_ids_added = false;
};

/// The check memory, reached only with its lock held.
using CheckMemories = Guarded<CheckMemory>;

/// The process's one set of check memories.
CheckMemories& process_check_memories();

/// The outcome of screening one relay message.
// The implicit moves only move JSON values, which are noexcept; clang-tidy's exception check
// follows them into nlohmann's debug assertions.
struct Screened {  // NOLINT(bugprone-exception-escape)
  enum class Verdict {
    drop,    ///< no reply at all (cannot be opened, too old, seen before)
    refuse,  ///< reply with `error`
    run,     ///< ask the engine to run `command` with `arguments`
  };
  Verdict verdict = Verdict::drop;
  std::string error{};
  std::string command{};
  Json arguments{};
  /// The command's `n` when it was 1 to 64 bytes: the reply's `re`.
  std::optional<std::string> id{};
  /// The Unix time the message was screened at: the reply's `t`.
  std::uint64_t screened_at = 0;
  /// The command was accepted: its id joined the seen ids.
  bool accepted = false;
};

/// Screens the `message` field of one relay message received on `command_topic`, at Unix time
/// `now`: opens it, checks age, id, clock, repeats and rate, and records it as accepted. Takes
/// `memories.mutex` for the whole check.
Screened screen_message(std::string_view sealed, const PhoneKey& key,
                        std::string_view command_topic, CheckMemories& memories, std::uint64_t now);

/// `answer` with `re` (when there is an id) and `t` added: the plaintext of a reply.
Json phone_reply(Json answer, const std::optional<std::string>& id, std::uint64_t screened_at);

}  // namespace kelo
