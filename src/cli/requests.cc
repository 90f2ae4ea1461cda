/*
 * Turns a command's words into one request for the app, sends it and prints the answer.
 * plan_request picks a planner by the command's name; the planner returns a RequestPlan or a usage
 * error, so a mistake caught there is reported before anything is sent. perform_request sends the
 * plan, turns a refusal into an error and prints the reply as JSON or in the plan's layout. One
 * refusal is special: a `set` that loosens a safety setting can be confirmed at a terminal, which
 * sends the same arguments again under another request name.
 */
#include "cli/requests.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/output.h"
#include "core/phone_setup.h"
#include "ipc/request_client.h"
#include "remote/pairing.h"
#include "util/text.h"
#include "util/time_text.h"

namespace kelo::cli {

namespace {

using namespace std::chrono_literals;

// Puts one space between words, however they were spaced when typed. The result is empty when
// `from` is at or past the end.
std::string joined(const Arguments& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!text.empty()) {
      text += ' ';
    }
    text += words[i];
  }
  return text;
}

// The planners all build their plans here, so they share the 10-second timeout, and a command that
// names no layout is printed as plain.
RequestPlan plan(std::string request, Json arguments, Layout layout = Layout::plain) {
  return RequestPlan{.request = std::move(request),
                     .arguments = std::move(arguments),
                     .timeout = 10s,
                     .layout = layout};
}

[[nodiscard]] std::unexpected<Error> usage(std::string_view text) {
  return fail(std::string(text));
}

/// The longest length `hold` and `on` take, and the longest wake `wake-at` takes, in minutes.
constexpr double kMostHoldMinutes = 10080;
// 1440 minutes are 24 hours; the limit for holds above, 10080, is 7 days.
constexpr double kMostWakeMinutes = 1440;

/// The minutes a word gives ("90", "90m", "2h", "1h30m"), up to `most`; otherwise the error,
/// which names the word and ends with the command's usage line.
[[nodiscard]] Result<double> parse_length(std::string_view word, double most,
                                          std::string_view usage_line) {
  // Only the upper limit is checked here; the lower one is left to parse_minutes_text. The limit
  // itself is allowed: with `most` at 1440, 1440 passes and 1441 is refused.
  auto minutes = parse_minutes_text(word);
  if (!minutes || *minutes > most) {
    return fail(fmt::format(
        "{} isn't a length of time Kelo takes: give minutes (90) or hours and minutes (2h, "
        "1h30m), more than 0 and at most {}. {}",
        quoted_text(word), duration_text(most), usage_line));
  }
  return *minutes;
}

/// Whole minutes, rounded up, from now to the next local time `at`.
long minutes_until(ClockTime at) {
  const std::uint64_t now = unix_now();
  const std::uint64_t end = next_local_time(now, at);
  // Adding 59 before dividing rounds up, so the minutes never fall short of the asked time: 60
  // seconds give 1, 61 give (61 + 59) / 60 = 2. The subtraction is unsigned and relies on `end`
  // not lying before `now`.
  return static_cast<long>((end - now + 59) / 60);
}

[[nodiscard]] Result<RequestPlan> plan_on(const Arguments& rest) {
  constexpr std::string_view kUsage = "usage: kelo on [minutes | until <hour>]";
  // `minutes` is sent as null when no length is given; the branches below fill it in.
  Json arguments = Json{{"mode", "always"}, {"minutes", nullptr}};
  if (rest.empty()) {
    return plan("mode", std::move(arguments));
  }
  if (rest[0] == "until") {
    if (rest.size() > 2) {
      return usage(kUsage);
    }
    // `until` with no hour after it yields no clock time, so it gets the same hint as an hour that
    // can't be read.
    auto clock = rest.size() == 2 ? parse_clock(rest[1], ClockText::hour_alone_too) : std::nullopt;
    if (!clock) {
      return usage("use an hour like 7 or 07:00");
    }
    arguments["minutes"] = minutes_until(*clock);
    return plan("mode", std::move(arguments));
  }
  // A word that doesn't look like a length gets the bare usage line. One that does but can't be
  // taken gets parse_length's sentence, which names the word and the limit.
  if (rest.size() > 1 || !looks_like_minutes(rest[0])) {
    return usage(kUsage);
  }
  auto minutes = parse_length(rest[0], kMostHoldMinutes, kUsage);
  if (!minutes) {
    return fail(minutes.error());
  }
  arguments["minutes"] = number_json(*minutes);
  return plan("mode", std::move(arguments));
}

[[nodiscard]] Result<RequestPlan> plan_hold(const Arguments& rest) {
  Json minutes = nullptr;
  // Without a length, every word belongs to the reason. With one, the reason starts at the second
  // word: `kelo hold 90 long build` gives 90 minutes and "long build".
  std::size_t reason_from = 0;
  // A first word meant as a length is never taken into the reason: "2x" or "0" is a mistake
  // to point out, not a hold without an end.
  if (!rest.empty() && looks_like_minutes(rest[0])) {
    auto length = parse_length(rest[0], kMostHoldMinutes, "usage: kelo hold [minutes] [reason]");
    if (!length) {
      return fail(length.error());
    }
    minutes = number_json(*length);
    reason_from = 1;
  }
  std::string reason = joined(rest, reason_from);
  if (reason.empty()) {
    reason = "Held from the command line";
  }
  return plan("hold", Json{{"minutes", minutes}, {"reason", reason}}, Layout::hold);
}

[[nodiscard]] Result<RequestPlan> plan_wake_at(const Arguments& rest) {
  constexpr std::string_view kUsage = "usage: kelo wake-at HH:MM [minutes] | off";
  if (rest.empty() || rest.size() > 2) {
    return usage(kUsage);
  }
  Json minutes = nullptr;
  if (rest.size() == 2) {
    auto length = parse_length(rest[1], kMostWakeMinutes, kUsage);
    if (!length) {
      return fail(length.error());
    }
    minutes = number_json(*length);
  }
  // The time is passed on as typed; only the number of words and the length are checked here.
  return plan("wake_at", Json{{"time", rest[0]}, {"minutes", minutes}});
}

/// The commands that take no arguments: any words after them are ignored.
std::optional<RequestPlan> plan_without_arguments(std::string_view command) {
  // Pairs the word typed with the request sent and the reply's layout. The names differ for
  // `settings`, sent as `schema`, and `sleep`, sent as `sleep_now`.
  struct Fixed {
    std::string_view command;
    std::string_view request;
    Layout layout;
  };
  static constexpr Fixed kFixed[] = {
      {"status", "status", Layout::status}, {"settings", "schema", Layout::settings},
      {"power", "power", Layout::power},    {"energy", "energy", Layout::energy},
      {"config", "config", Layout::config}, {"sleep", "sleep_now", Layout::plain},
  };
  for (const Fixed& fixed : kFixed) {
    if (command == fixed.command) {
      return plan(std::string(fixed.request), Json::object(), fixed.layout);
    }
  }
  return std::nullopt;
}

[[nodiscard]] Result<RequestPlan> plan_release(const Arguments& rest) {
  // Without an id, null is sent, and the check for an unmatched id in perform_request doesn't
  // apply. Words after the id are ignored.
  Json id = rest.empty() ? Json(nullptr) : Json(rest[0]);
  return plan("release", Json{{"id", id}}, Layout::release);
}

[[nodiscard]] Result<RequestPlan> plan_check_in(const Arguments& rest) {
  // Any number parse_number accepts is sent on; the four choices in the usage line aren't checked
  // here.
  auto minutes = rest.size() == 1 ? parse_number(rest[0]) : std::nullopt;
  if (!minutes) {
    return usage("usage: kelo check-in 0 | 15 | 30 | 60");
  }
  return plan("set", Json{{"key", "check_in_minutes"}, {"value", number_json(*minutes)}});
}

[[nodiscard]] Result<RequestPlan> plan_preset(const Arguments& rest) {
  if (rest.empty()) {
    return usage("usage: kelo preset max_battery | balanced | full_speed");
  }
  return plan("preset", Json{{"preset", rest[0]}});
}

[[nodiscard]] Result<RequestPlan> plan_rule(const Arguments& rest) {
  if (rest.size() < 2) {
    return usage("usage: kelo rule <app> leave | slow | pause | default");
  }
  return plan("rule", Json{{"app", rest[0]}, {"rule", rest[1]}});
}

/// The first word that is not `--remove` names the app; later ones are ignored.
[[nodiscard]] Result<RequestPlan> plan_watch(const Arguments& rest) {
  bool remove = false;
  std::optional<std::string> app;
  // The flag may stand on either side of the name: `kelo watch --remove foo` and `kelo watch foo
  // --remove` plan the same request.
  for (const std::string& word : rest) {
    if (word == "--remove") {
      remove = true;
    } else if (!app) {
      app = word;
    }
  }
  if (!app) {
    return usage("usage: kelo watch <app> [--remove]");
  }
  return plan("watch", Json{{"app", *app}, {"remove", remove}});
}

/// "Open at login", as the menu's entry sets it.
[[nodiscard]] Result<RequestPlan> plan_login(const Arguments& rest) {
  if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off")) {
    return usage("usage: kelo login on | off");
  }
  return plan("login", Json{{"on", rest[0] == "on"}}, Layout::login);
}

/// The value is every word after the key, so `kelo set key two words` needs no quotes.
[[nodiscard]] Result<RequestPlan> plan_set(const Arguments& rest) {
  if (rest.size() < 2) {
    return usage("usage: kelo set <key> <value>");
  }
  // The value goes out as text even when it looks like a number, whereas `check-in` sends the same
  // request with a JSON number.
  return plan("set", Json{{"key", rest[0]}, {"value", joined(rest, 1)}});
}

[[nodiscard]] Result<RequestPlan> plan_phone(const Arguments& rest) {
  const std::string request(kPhoneRequest);
  if (rest.empty()) {
    return plan(request, Json{{"action", "show"}}, Layout::phone);
  }
  const std::string& action = rest[0];
  // Extra words are refused, not dropped: `kelo phone on now` fails each test here and ends at the
  // usage line.
  if ((action == "on" || action == "off") && rest.size() == 1) {
    return plan(request, Json{{"action", action}}, Layout::phone);
  }
  if (action == "pair" && (rest.size() == 1 || (rest.size() == 2 && rest[1] == "--new-key"))) {
    // A second word gets this far only if it is `--new-key`, so the count alone tells whether it
    // was given.
    return plan(request, Json{{"action", "pair"}, {"new_key", rest.size() == 2}},
                Layout::phone_pairing);
  }
  if (action == "page" && rest.size() == 2) {
    const Json page = rest[1] == "default" ? Json(nullptr) : Json(rest[1]);
    return plan(request, Json{{"action", "page"}, {"page", page}}, Layout::phone);
  }
  return usage(
      "usage: kelo phone [on | off | pair [--new-key] | page <https-address> | page default]");
}

/// What `kelo phone pair` shows at a terminal: the link's QR code, the link, and what it gives.
/// The link holds the key, so it goes to the person's terminal and nowhere else.
std::string pairing_at_a_terminal(const Json& reply) {
  const std::string link = json_string(reply, "link").value_or("");
  // If no QR code can be made, the error's text takes its place and the link is still printed
  // below.
  auto code = qr_code_terminal(link);
  return fmt::format(
      "{}\n{}\n\nScan the code with the phone's camera, then add the page to your home "
      "screen.\nAnyone with this code can control this laptop: `kelo phone off` turns phone "
      "control off, `kelo phone pair --new-key` unpairs every phone.\n",
      code ? *code : code.error().message, link);
}

/// A safety setting made less strict, asked for by a person at a terminal: they type the value
/// again before it is sent as `set_by_person`. An agent's shell has no terminal to type in.
[[nodiscard]] Result<int> confirm_loosening(const std::filesystem::path& folder,
                                            const RequestPlan& plan, bool json_output) {
  const std::string key = json_string(plan.arguments, "key").value_or("");
  const std::string value = json_string(plan.arguments, "value").value_or("");
  print(
      fmt::format("{} is a safety setting: agents and the phone can only make it stricter. To "
                  "set it to {}, type {} again: ",
                  key, value, value));
  // The question ends without a newline, so it is flushed by hand to be visible before the read
  // waits.
  std::fflush(stdout);
  std::string typed;
  // End of input counts as a no. Space around either value is ignored in the comparison.
  if (!std::getline(std::cin, typed) || trim(typed) != trim(value)) {
    return fail(fmt::format("{} is unchanged: what you typed didn't match {}.", key, value));
  }
  RequestPlan confirmed = plan;
  // The new name also prevents a loop: perform_request asks for confirmation only when the request
  // is `set`, so a second refusal comes back as a plain error.
  confirmed.request = "set_by_person";
  return perform_request(folder, confirmed, json_output);
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so the `end` test refuses "15x", where
  // it stops after 15. It also accepts "inf" and "nan", which the isfinite test turns away.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

Json number_json(double value) {
  // The bound lies just under 2^53 (about 9.007e15), up to which a double holds every whole
  // number, so the cast is exact: 90.0 becomes 90, while 1.5 stays as it is. `value` must not be
  // negative, as the integer type is unsigned.
  if (value == std::floor(value) && value < 9.0e15) {
    return static_cast<std::uint64_t>(value);
  }
  return value;
}

std::optional<Result<RequestPlan>> plan_request(std::string_view command, const Arguments& rest) {
  // Inside this `if`, `plan` is the variable and hides the function of the same name; the calls
  // further down mean the function again.
  if (auto plan = plan_without_arguments(command)) {
    return *plan;
  }
  if (command == "on") {
    return plan_on(rest);
  }
  if (command == "auto" || command == "off") {
    // Extra words are ignored, and unlike `on` no `minutes` field is sent.
    return plan("mode", Json{{"mode", std::string(command)}});
  }
  if (command == "hold") {
    return plan_hold(rest);
  }
  if (command == "release") {
    return plan_release(rest);
  }
  if (command == "wake-at" || command == "wake_at") {
    return plan_wake_at(rest);
  }
  if (command == "check-in" || command == "check_in") {
    return plan_check_in(rest);
  }
  if (command == "login") {
    return plan_login(rest);
  }
  if (command == "preset") {
    return plan_preset(rest);
  }
  if (command == "rule") {
    return plan_rule(rest);
  }
  if (command == "watch") {
    return plan_watch(rest);
  }
  if (command == "set") {
    return plan_set(rest);
  }
  if (command == "phone") {
    return plan_phone(rest);
  }
  // An empty optional means the word isn't a request command; wrong arguments come back as an
  // error inside the optional instead.
  return std::nullopt;
}

[[nodiscard]] Result<int> perform_request(const std::filesystem::path& folder,
                                          const RequestPlan& plan, bool json_output) {
  auto reply = send_request(folder, plan.request, plan.arguments, plan.timeout);
  if (!reply) {
    return fail(reply.error());
  }
  // Only an `ok` that is present and false counts as a refusal; a reply without the field is
  // printed like a success.
  if (reply->is_object() && reply->contains("ok") && (*reply)["ok"] == false) {
    // Both streams must be terminals, since the question is written to one and the answer read
    // from the other. In a pipe or script the refusal becomes an ordinary error below.
    if (json_bool(*reply, "loosens_safety") == true && plan.request == "set" &&
        ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
      return confirm_loosening(folder, plan, json_output);
    }
    auto error = json_string(*reply, "error");
    return fail(error.value_or("Kelo couldn't do that."));
  }
  std::string text = json_output ? json_text(*reply) + "\n" : reply_text(plan.layout, *reply);
  // Piped output keeps the layout's own text, and `--json` output is never replaced.
  if (!json_output && plan.layout == Layout::phone_pairing && ::isatty(STDOUT_FILENO) == 1) {
    text = pairing_at_a_terminal(*reply);
  }
  // Releasing a hold by an id that matches none did nothing the person asked for.
  if (auto id = json_string(plan.arguments, "id");
      id && plan.request == "release" && json_unsigned(*reply, "released") == 0u) {
    // With `--json` the reply still goes to standard output for a script to read; the sentence
    // below goes to standard error either way.
    if (json_output) {
      print(text);
    }
    print_error(fmt::format("no hold has the id {}. `kelo` lists the holds with their ids.",
                            quoted_text(*id)));
    // Returned as a status rather than an error because the message has already been printed.
    return kNothingMatched;
  }
  print(text);
  return 0;
}

}  // namespace kelo::cli
