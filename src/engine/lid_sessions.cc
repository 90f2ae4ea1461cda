/*
 * Follows one lid-closed session from `start` to `end`, with an optional sleep request in between.
 * `ask_to_sleep` stores the time and charge of the request, and `note_slept` turns that time into
 * the session's end. Both `end` and a `start` that finds a session open go through `close`, which
 * adds the history record.
 */
#include "engine/lid_sessions.h"

#include <fmt/core.h>

#include <utility>

#include "util/time_text.h"

namespace kelo {

double LidSession::minutes_until(std::uint64_t end) const {
  return static_cast<double>(seconds_between(end, start)) / 60.0;
}

void LidSessions::start(std::uint64_t now, std::optional<std::string> agent,
                        std::optional<std::uint32_t> percent, Stats& history) {
  if (open()) {
    close(now, percent, history);
  }
  LidSession session;
  session.start = now;
  session.agent = std::move(agent);
  session.start_percent = percent;
  session_ = std::move(session);
}

void LidSessions::ask_to_sleep(std::uint64_t now, std::optional<std::uint32_t> percent) {
  if (!open()) {
    return;
  }
  session_->asked_to_sleep = true;
  session_->asked_at = now;
  // Without a reading, the charge from an earlier request stays.
  if (percent) {
    session_->end_percent = percent;
  }
}

void LidSessions::withdraw_sleep_request() {
  if (open()) {
    session_->asked_to_sleep = false;
  }
}

std::optional<std::uint64_t> LidSessions::sleep_asked_at() const {
  if (!open() || !session_->asked_to_sleep || session_->slept) {
    return std::nullopt;
  }
  return session_->asked_at;
}

void LidSessions::note_slept() {
  if (sleep_asked_at()) {
    session_->slept = true;
    // Uses the request time, since the sleep is noticed only after waking: start 1000, request
    // 4600 and waking at 30000 give 60 minutes.
    session_->slept_at = session_->asked_at;
  }
}

// Needs an open session, as `session_` is dereferenced unchecked; it stays stored, so `end` can
// still read it.
double LidSessions::close(std::uint64_t now, std::optional<std::uint32_t> percent, Stats& history) {
  LidSession& session = *session_;
  const std::uint64_t end = session.slept ? session.slept_at : now;
  session.ended_at = end;
  // After a sleep request the charge noted then is kept, leaving out later drain.
  if (!session.asked_to_sleep) {
    session.end_percent = percent;
  }
  const double minutes = session.minutes_until(end);
  history.append(SessionRecord{session.start, minutes, session.start_percent, session.end_percent,
                               session.agent, session.slept},
                 now);
  return minutes;
}

std::optional<Notice> LidSessions::end(std::uint64_t now, std::optional<std::uint32_t> percent,
                                       Stats& history) {
  if (!open()) {
    return std::nullopt;
  }
  const double minutes = close(now, percent, history);
  const LidSession& session = *session_;
  std::string body =
      session.slept ? fmt::format("Ran {}, then slept", duration_text(minutes))
      : session.asked_to_sleep
          ? fmt::format("Ran {}, then Kelo asked it to sleep", duration_text(minutes))
          : fmt::format("Stayed awake {}", duration_text(minutes));
  if (session.agent) {
    body = fmt::format("{} · {}", *session.agent, body);
  }
  // The values are unsigned, so a charge that rose would wrap: 80 to 72 shows 8%, 40 to 55 shows
  // nothing.
  if (session.start_percent && session.end_percent &&
      *session.start_percent >= *session.end_percent) {
    body += fmt::format(" · used {}%", *session.start_percent - *session.end_percent);
  }
  return Notice{"While the lid was closed", std::move(body)};
}

}  // namespace kelo
