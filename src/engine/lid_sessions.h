#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/notice.h"
#include "engine/sessions.h"

namespace kelo {

/// One lid-closed session: it opens when the lid shuts while Kelo keeps the machine awake (or
/// Kelo takes the lock with the lid shut) and ends when the lid opens. The ended session stays
/// for the status report until the next one starts.
struct LidSession {
  std::uint64_t start = 0;
  /// What kept the machine awake when the lid closed: the newest hold's reason or an agent.
  std::optional<std::string> agent;
  std::optional<std::uint32_t> start_percent;
  bool asked_to_sleep = false;
  std::uint64_t asked_at = 0;
  bool slept = false;
  std::uint64_t slept_at = 0;
  std::optional<std::uint32_t> end_percent;
  /// Set when the lid opened: the end used for its length (the sleep request when it slept).
  std::optional<std::uint64_t> ended_at;

  bool open() const { return !ended_at.has_value(); }
  /// Minutes from the start to `end`.
  double minutes_until(std::uint64_t end) const;
  bool operator==(const LidSession&) const = default;
};

/// The lid-closed session and its bookkeeping: when it started and with what, whether Kelo
/// asked the machine to sleep and whether it did, and the record each session leaves in the
/// history when it ends. `percent` arguments are the battery as the engine last read it.
class LidSessions {
 public:
  /// The open session, or the last one ended; absent before the first.
  const std::optional<LidSession>& latest() const { return session_; }
  bool open() const { return session_ && session_->open(); }

  /// Opens a session at `now`, kept awake by `agent`. One still open here was asked to sleep
  /// and the lid never opened (the machine woke for a scheduled wake, or a new wish came before
  /// it slept): it ends and goes into `history` rather than being overwritten.
  void start(std::uint64_t now, std::optional<std::string> agent,
             std::optional<std::uint32_t> percent, Stats& history);

  /// Kelo asks the machine to sleep at `now` with the lid shut; nothing without an open session.
  void ask_to_sleep(std::uint64_t now, std::optional<std::uint32_t> percent);
  /// The desktop leaves the machine running with the lid shut: the open session goes on as one
  /// that was not asked to sleep.
  void withdraw_sleep_request();
  /// When the open session's sleep request is still waiting to be followed: it was asked to
  /// sleep and has not slept. Absent otherwise.
  std::optional<std::uint64_t> sleep_asked_at() const;
  /// The machine slept after the request: the session's length ends at the request.
  void note_slept();

  /// The lid opened at `now`: ends the open session, records it in `history` and returns the
  /// notice that tells how it went. None without an open session.
  std::optional<Notice> end(std::uint64_t now, std::optional<std::uint32_t> percent,
                            Stats& history);

 private:
  /// Ends the open session and records it (when long enough); returns its length in minutes.
  double close(std::uint64_t now, std::optional<std::uint32_t> percent, Stats& history);

  std::optional<LidSession> session_;
};

}  // namespace kelo
