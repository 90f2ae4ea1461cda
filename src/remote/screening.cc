#include "remote/screening.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/phone_commands.h"
#include "util/utf8.h"

namespace kelo {

namespace {

constexpr std::uint64_t kMaxAgeSeconds = 300;
// A wake planned from the phone may sit in the relay for up to three hours.
constexpr std::uint64_t kMaxWakeAgeSeconds = 10800;
constexpr std::uint64_t kMaxAheadSeconds = 60;

// How long ago `then` was, counting a time after `now` as no time at all.
std::uint64_t seconds_before(std::uint64_t now, std::uint64_t then) {
  return then < now ? now - then : 0;
}

Screened refusal(std::string error, Screened screened) {
  screened.verdict = Screened::Verdict::refuse;
  screened.error = std::move(error);
  return screened;
}

}  // namespace

CheckMemories& process_check_memories() {
  static CheckMemories memories;
  return memories;
}

Screened screen_message(std::string_view sealed, const PhoneKey& key,
                        std::string_view command_topic, CheckMemories& memories,
                        std::uint64_t now) {
  // Opening, checking and recording happen as one step, so two phone threads (the old one ending
  // while its replacement starts) cannot both accept the same message.
  auto memory = memories.lock();
  Screened screened;
  screened.screened_at = now;

  // Anyone who knows the topic can post to it: what doesn't open gets no answer.
  auto plaintext = open_message(key, command_topic, sealed);
  if (!plaintext || !valid_utf8(*plaintext)) {
    return screened;
  }
  auto parsed = parse_json(*plaintext);
  if (!parsed) {
    return screened;
  }
  const Json& command = *parsed;

  auto id = json_string(command, "n");
  if (id && !id->empty() && id->size() <= kLongestCommandId) {
    screened.id = *id;
  }
  const Json* word = json_member(command, "cmd");
  std::string command_word;
  if (word != nullptr) {
    command_word = word->is_string() ? word->get<std::string>() : word->dump();
  }

  auto sent_at = json_unsigned(command, "t");
  if (!sent_at) {
    return refusal("no timestamp", std::move(screened));
  }
  const bool is_wake = word != nullptr && word->is_string() && command_word == "wake";
  if (seconds_before(now, *sent_at) > (is_wake ? kMaxWakeAgeSeconds : kMaxAgeSeconds)) {
    return screened;
  }
  if (!screened.id) {
    return refusal("bad id", std::move(screened));
  }
  if (seconds_before(*sent_at, now) > kMaxAheadSeconds) {
    return refusal("from the future (check the phone's clock)", std::move(screened));
  }

  std::erase_if(memory->seen_ids, [now](const auto& seen) {
    return seconds_before(now, seen.second) > kSeenIdSeconds;
  });
  if (std::ranges::any_of(memory->seen_ids,
                          [&](const auto& seen) { return seen.first == *screened.id; })) {
    return screened;
  }
  std::erase_if(memory->accept_times, [now](std::uint64_t accepted) {
    return seconds_before(now, accepted) > kRateWindowSeconds;
  });
  if (memory->accept_times.size() >= kMaxCommandsPerWindow) {
    return refusal("too many commands, wait a minute", std::move(screened));
  }
  memory->seen_ids.emplace_back(*screened.id, now);
  memory->accept_times.push_back(now);
  screened.accepted = true;

  // Accepted before this check on purpose: a refused command still counts toward the rate and
  // its id is not taken again.
  if (word == nullptr || !word->is_string() || !phone_may_send(command_word)) {
    return refusal(fmt::format("{} isn't allowed from the phone", command_word),
                   std::move(screened));
  }
  screened.verdict = Screened::Verdict::run;
  screened.command = std::move(command_word);
  const Json* arguments = json_member(command, "args");
  screened.arguments = arguments != nullptr && arguments->is_object() ? *arguments : Json::object();
  return screened;
}

Json phone_reply(Json answer, const std::optional<std::string>& id, std::uint64_t screened_at) {
  // Every answer the engine and the screening give is an object; anything else has no fields a
  // phone could read, so it is replaced rather than wrapped.
  if (!answer.is_object()) {
    answer = Json::object();
  }
  if (id) {
    answer["re"] = *id;
  }
  answer["t"] = screened_at;
  return answer;
}

}  // namespace kelo
