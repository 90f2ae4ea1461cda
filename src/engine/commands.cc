/*
 * Turns a named command with JSON arguments into work on the engine and a JSON reply.
 * handle_command finds the name in kCommands, wraps engine, arguments and time in a Call and runs
 * its handler. Handlers that change something check their arguments first and answer with an error
 * reply when these do not fit. They then act through the engine or its operations, and build the
 * status reply last, so that it shows the state after the change. Nothing is kept here between
 * commands.
 */
#include "engine/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <span>
#include <utility>

#include "core/settings_file.h"
#include "core/settings_schema.h"
#include "core/settings_table.h"
#include "engine/operations.h"
#include "engine/status_report.h"
#include "util/text.h"
#include "util/time_text.h"

namespace kelo {
namespace {

constexpr double kDefaultWakeMinutes = 60;
constexpr std::size_t kEnergyApps = 15;

/// A finite value of 0 or more as an unsigned 32-bit number: fractions cut, saturating.
std::uint32_t saturating_u32(double value) {
  // Written as a negated comparison so that NaN, which fails it too, gives 0 along with zero and
  // negative values.
  if (!(value > 0)) {
    return 0;
  }
  // Converting a double beyond the target's range is undefined behaviour, so large values and
  // infinity are caught before the cast: 5e9 gives 4294967295, while 3.9 passes on and is cut to
  // 3.
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

/// One command in progress: the engine, its arguments and the time.
struct Call {
  Engine& engine;
  const Json& arguments;
  std::uint64_t now;

  const EngineState& state() const { return engine.state(); }
  const Settings& settings() const { return engine.state().settings; }
  void commit(Settings after) { engine.commit_settings(std::move(after), now); }

  Json status_reply() const { return Json{{"ok", true}, {"status", status_line(state()).text()}}; }
};

using Handler = Json (*)(Call&);

Json handle_mode(Call& call);
Json handle_preset(Call& call);

// Runs another handler on substitute arguments with the same engine and time. The inner Call only
// borrows `arguments`; a temporary will do, as in set_setting, because it lives until the handler
// has returned its reply by value.
Json with_arguments(Call& call, Handler handler, const Json& arguments) {
  Call inner{call.engine, arguments, call.now};
  return handler(inner);
}

Json handle_status(Call& call) {
  Json report = status_report(call.state(), call.now);
  // Asked of logind here, when someone wants the report, and never on a tick.
  report["other_inhibitors"] =
      other_inhibitors_json(call.engine.platform().lock_and_lid.other_inhibitors());
  return report;
}

Json handle_panel(Call& call) {
  // Like the status report's list, asked of logind only when a panel is asked for.
  return panel_report(call.state(), call.now, call.engine.platform().sensors.host_name(),
                      call.engine.platform().lock_and_lid.other_inhibitors());
}

Json handle_power(Call& call) {
  return call.state().energy.power_report(power_situation(call.state()), app_uses(call.state()),
                                          call.settings());
}

Json handle_energy(Call& call) {
  Json apps = Json::array();
  for (const AppUse& app : app_uses(call.state())) {
    if (apps.size() == kEnergyApps) {
      break;
    }
    apps.push_back(app_use_json(app));
  }
  return Json{{"ok", true}, {"apps", std::move(apps)}};
}

Json handle_config(Call& call) {
  return Json{{"ok", true},
              {"path", config_path(call.engine.folder()).string()},
              {"config", settings_to_json(call.settings())}};
}

// The word decides first: off and auto ignore `until_hour` and `minutes`. For always, a usable
// `until_hour` wins over `minutes`.
Json handle_mode(Call& call) {
  std::optional<Mode> mode;
  if (auto word = text_argument(call.arguments, "mode")) {
    mode = parse_mode(*word);
  }
  if (!mode) {
    return error_reply("mode must be off, auto (when busy) or always");
  }
  if (*mode != Mode::always) {
    set_mode(call.engine, *mode, call.now);
    return call.status_reply();
  }
  auto until_hour = numeric_argument(call.arguments, "until_hour");
  if (until_hour && std::isfinite(*until_hour) && *until_hour >= 0) {
    // The hour is capped before the cast, which keeps the conversion to int in range: 7.9 becomes
    // 7 and 30 becomes 23. Negative or non-finite hours count as not given and fall to the branch
    // below.
    stay_awake_until(call.engine, static_cast<int>(std::min(*until_hour, 23.0)), call.now);
  } else {
    stay_awake_always(call.engine, minutes_argument(call.arguments, "minutes"), call.now);
  }
  return call.status_reply();
}

Json handle_preset(Call& call) {
  std::optional<Preset> preset;
  if (auto word = text_argument(call.arguments, "preset")) {
    preset = parse_preset(*word);
  }
  if (!preset) {
    return error_reply("preset must be max_battery, balanced or full_speed");
  }
  set_preset(call.engine, *preset, call.now);
  return call.status_reply();
}

// Shared by both forms of `set`; `safety` says whether a tighten-only setting may also be
// loosened. Edits a copy of the settings and commits it only when set_from_command reports no
// problem, so a refused change never reaches the engine.
Json set_setting(Call& call, SafetyChange safety) {
  auto key = text_argument(call.arguments, "key");
  if (!key) {
    return error_reply("needs key");
  }
  // Lets a command spell a key with dashes, `low-power` for `low_power`. It has to come before the
  // comparisons and the lookup, which work on the changed key.
  std::ranges::replace(*key, '-', '_');
  const Json* given = argument(call.arguments, "value");
  const Json value = given != nullptr ? *given : Json(nullptr);
  // Preset and mode go to their own handlers, ahead of the general path. Only the word is passed
  // on, so `always` set this way carries no `until_hour` or `minutes`, even when the outer
  // arguments hold them.
  if (*key == "preset") {
    return with_arguments(call, handle_preset, Json{{"preset", value}});
  }
  if (*key == "mode") {
    return with_arguments(call, handle_mode, Json{{"mode", value}});
  }
  Settings after = call.settings();
  if (auto problem = set_from_command(after, *key, value, safety)) {
    std::vector<std::string_view> keys;
    for (const SettingRow* setting : command_settings()) {
      keys.push_back(setting->command.key);
    }
    Json reply = error_reply(fmt::format("{} needs {}. Keys: {} (kelo settings explains each)",
                                         *key, *problem, fmt::join(keys, ", ")));
    // Tells `kelo set` at a terminal that the person may confirm the change there.
    Settings loosened = call.settings();
    // Tries the refused change again on a throwaway copy with loosening allowed. If it now passes,
    // the safety limit was the sole obstacle; if it still fails, confirming the change would not
    // help.
    if (safety == SafetyChange::tighten_only &&
        !set_from_command(loosened, *key, value, SafetyChange::loosen_too)) {
      reply["loosens_safety"] = true;
    }
    return reply;
  }
  call.commit(std::move(after));
  return call.status_reply();
}

Json handle_set(Call& call) {
  return set_setting(call, SafetyChange::tighten_only);
}

/// `set` from `kelo set` after the person at a terminal typed the value again: it may loosen a
/// safety setting too. Neither the phone nor an agent over MCP can send it.
Json handle_set_by_person(Call& call) {
  return set_setting(call, SafetyChange::loosen_too);
}

Json handle_rule(Call& call) {
  auto app_text = text_argument(call.arguments, "app");
  auto rule_text = text_argument(call.arguments, "rule");
  if (!app_text || !rule_text) {
    return error_reply("needs app and rule");
  }
  auto app = app_for_rule(*app_text);
  if (!app) {
    return error_reply(app.error().message);
  }
  // Stays empty for reset and default, which hands set_app_rule no rule. Any other word that does
  // not parse is turned away here, so that a typo is not mistaken for that request.
  std::optional<AppRule> rule;
  if (const std::string word = lower_ascii(trim(*rule_text));
      word != "reset" && word != "default") {
    rule = parse_app_rule(*rule_text);
    if (!rule) {
      return error_reply("rule must be leave, slow, pause or default");
    }
  }
  auto set = set_app_rule(call.engine, *app, rule, call.now);
  if (!set) {
    return error_reply(set.error().message);
  }
  Json reply = call.status_reply();
  reply["app"] = *set;
  return reply;
}

Json handle_watch(Call& call) {
  auto app = text_argument(call.arguments, "app");
  // An absent `remove` compares unequal to true, so adding is the default.
  const WatchChange change =
      bool_argument(call.arguments, "remove") == true ? WatchChange::remove : WatchChange::add;
  if (auto changed = change_watch_list(call.engine, app.value_or(""), change, call.now); !changed) {
    return error_reply(changed.error().message);
  }
  Json reply = call.status_reply();
  Json names = Json::array();
  for (const WatchedApp& watched : call.settings().watched_apps) {
    names.push_back(watched.name);
  }
  reply["watch_list"] = std::move(names);
  return reply;
}

Json handle_track(Call& call) {
  auto agent = text_argument(call.arguments, "agent");
  if (!agent) {
    return error_reply("needs agent");
  }
  // An absent `keeps` is passed on as an empty value rather than as false, so the two stay
  // distinct.
  if (auto set =
          set_agent_tracking(call.engine, *agent, bool_argument(call.arguments, "keeps"), call.now);
      !set) {
    return error_reply(set.error().message);
  }
  return call.status_reply();
}

Json handle_agent(Call& call) {
  auto name = text_argument(call.arguments, "name");
  auto executable = text_argument(call.arguments, "executable");
  if (!name || !executable) {
    return error_reply("needs name and executable");
  }
  const auto changed =
      bool_argument(call.arguments, "remove") == true
          ? remove_custom_agent(call.engine, *name, call.now)
          : add_custom_agent(call.engine, *name, *executable,
                             number_argument(call.arguments, "idle_cpu", kMaxIdleCpu), call.now);
  if (!changed) {
    return error_reply(changed.error().message);
  }
  return call.status_reply();
}

Json hold_reply(Call& call, const Result<Hold>& hold) {
  if (!hold) {
    return error_reply(hold.error().message);
  }
  Json reply = call.status_reply();
  reply["hold"] = hold_to_json(*hold);
  return reply;
}

/// A reason given as text that is not blank, else `fallback`.
std::string reason_argument(const Json& arguments, std::string_view fallback) {
  auto reason = text_argument(arguments, "reason");
  if (!reason || trim(*reason).empty()) {
    return std::string(fallback);
  }
  return *reason;
}

Json handle_hold(Call& call) {
  std::optional<std::uint32_t> owner;
  // A null pid means a hold without an owner, the same as leaving it out. A pid that is given but
  // unusable is an error, since dropping it would create a hold tied to no process.
  if (const Json* pid = argument(call.arguments, "pid"); pid != nullptr && !pid->is_null()) {
    auto value = numeric_argument(call.arguments, "pid");
    // Fractions are cut before the comparison, so 1.9 counts as 1 and is refused while 2.7 names
    // process 2. Infinity needs its own test, as it would otherwise saturate to a number that
    // passes.
    if (!value || !std::isfinite(*value) || saturating_u32(*value) < 2) {
      return error_reply("pid must be a running process id");
    }
    owner = saturating_u32(*value);
  }
  // Stays empty when minutes are missing, zero, negative or not finite, so the hold is then
  // requested without a time limit.
  std::optional<double> limit;
  if (auto minutes = minutes_argument(call.arguments, "minutes");
      minutes && std::isfinite(*minutes) && *minutes > 0) {
    limit = std::min(*minutes, kMaxHoldMinutes);
  }
  const std::string reason = reason_argument(call.arguments, "Asked to stay awake");
  return hold_reply(call, call.engine.create_hold(reason, limit, owner, call.now));
}

Json handle_wake(Call& call) {
  // Unlike a plain hold, a wake hold is always requested with a limit: one hour when no usable
  // minutes came. Zero is accepted here and passed on as zero.
  double minutes = kDefaultWakeMinutes;
  if (auto given = minutes_argument(call.arguments, "minutes");
      given && std::isfinite(*given) && *given >= 0) {
    minutes = std::min(*given, kMaxWakeMinutes);
  }
  const std::string reason = reason_argument(call.arguments, "Woken from your phone");
  return hold_reply(call, call.engine.create_hold(reason, minutes, std::nullopt, call.now));
}

Json released_reply(Call& call, std::size_t released) {
  Json reply = call.status_reply();
  reply["released"] = released;
  return reply;
}

Json handle_release(Call& call) {
  auto id = text_argument(call.arguments, "id");
  // Without an id the engine gets nullopt, which names no single hold, so a missing id must not be
  // turned into an empty string here.
  const std::size_t released = id ? call.engine.release_holds(std::string_view(*id), call.now)
                                  : call.engine.release_holds(std::nullopt, call.now);
  return released_reply(call, released);
}

Json handle_release_pid(Call& call) {
  auto pid = number_argument(call.arguments, "pid", std::numeric_limits<double>::infinity());
  if (!pid) {
    return error_reply("needs pid");
  }
  return released_reply(call, call.engine.release_holds_of(saturating_u32(*pid), call.now));
}

// Needs both the hold's id and the pid it is checked against. A count of 0 becomes an error,
// whereas release and release_pid report it as a success with `released` 0.
Json handle_release_own(Call& call) {
  auto id = text_argument(call.arguments, "id");
  auto pid = number_argument(call.arguments, "pid", std::numeric_limits<double>::infinity());
  if (!id || !pid) {
    return error_reply("needs id and pid");
  }
  const std::size_t released = call.engine.release_own_hold(*id, saturating_u32(*pid), call.now);
  if (released == 0) {
    return error_reply(fmt::format("no hold {} made by this session", *id));
  }
  return released_reply(call, released);
}

Json handle_wake_at(Call& call) {
  // Text and non-negative whole numbers are brought to one textual form, so 1700000000 takes the
  // same path as a number or as a string. A negative or fractional number leaves the text empty,
  // which ends in the error below.
  std::string text;
  if (auto given = text_argument(call.arguments, "time")) {
    text = *given;
  } else if (const Json* time = argument(call.arguments, "time");
             time != nullptr && (time->is_number_unsigned() ||
                                 (time->is_number_integer() && time->get<std::int64_t>() >= 0))) {
    text = fmt::format("{}", time->get<std::uint64_t>());
  }
  text = lower_ascii(text);

  if (text == "off" || text == "none" || text == "cancel") {
    cancel_wake(call.engine, call.now);
    Json reply = call.status_reply();
    reply["wakeAt"] = nullptr;
    return reply;
  }

  const std::string_view trimmed = trim(text);
  std::optional<WakeTime> when;
  // The clock form is tried first, so digits are read as a count of seconds only if parse_clock
  // turns them down.
  if (auto clock = parse_clock(trimmed, ClockText::hours_and_minutes)) {
    when = *clock;
  } else if (!trimmed.empty() &&
             std::ranges::all_of(trimmed, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
    // Digits too many for 64 bits, such as 99999999999999999999, set an error and leave `when`
    // empty, so they are refused instead of wrapping to another time.
    if (error == std::errc{} && end == trimmed.data() + trimmed.size()) {
      when = seconds;
    }
  }
  if (!when) {
    return error_reply(kWakeTimeForms);
  }
  auto wake_at =
      schedule_wake(call.engine, *when, minutes_argument(call.arguments, "minutes"), call.now);
  if (!wake_at) {
    return error_reply(wake_at.error().message);
  }
  Json reply = call.status_reply();
  reply["wakeAt"] = clock_text(*wake_at);
  return reply;
}

Json handle_sleep_now(Call& call) {
  call.engine.sleep_now(call.now);
  return call.status_reply();
}

Json handle_override_floor(Call& call) {
  // A missing `on` compares unequal to false, so it is refused like true; this command can only
  // take the permission back.
  if (bool_argument(call.arguments, "on") != false) {
    return error_reply("Going below the battery limit can only be allowed from the Kelo menu");
  }
  call.engine.allow_below_floor(false, call.now);
  Json reply = call.status_reply();
  reply["below_floor_allowed"] = false;
  return reply;
}

/// `login`: "Open at login" from outside the menu, the same change as its entry.
Json handle_login(Call& call) {
  const std::optional<bool> on = bool_argument(call.arguments, "on");
  if (!on) {
    return error_reply("needs on (true or false)");
  }
  if (auto set = call.engine.set_open_at_login(*on, call.now); !set) {
    return error_reply(set.error().message);
  }
  Json reply = call.status_reply();
  reply["open_at_login"] = *on;
  return reply;
}

Json handle_power_test(Call&) {
  return error_reply("Measuring savings is Mac-only for now");
}

Json handle_schema(Call& call) {
  return settings_schema_reply(call.settings(), config_path(call.engine.folder()));
}

struct Command {
  std::string_view name;
  Handler handler;
};

// Names must be unique, because the first match wins. The count has to equal the entries: more do
// not compile, and fewer would leave trailing ones with an empty name and a null handler, which an
// empty command name would then reach.
constexpr std::array<Command, 24> kCommands = {{
    {"status", handle_status},
    {"panel", handle_panel},
    {"power", handle_power},
    {"energy", handle_energy},
    {"schema", handle_schema},
    {"config", handle_config},
    {"set", handle_set},
    {"set_by_person", handle_set_by_person},
    {"mode", handle_mode},
    {"preset", handle_preset},
    {"rule", handle_rule},
    {"watch", handle_watch},
    {"track", handle_track},
    {"agent", handle_agent},
    {"hold", handle_hold},
    {"wake", handle_wake},
    {"release", handle_release},
    {"release_pid", handle_release_pid},
    {"release_own", handle_release_own},
    {"wake_at", handle_wake_at},
    {"sleep_now", handle_sleep_now},
    {"override_floor", handle_override_floor},
    {"power_test", handle_power_test},
    {"login", handle_login},
}};

}  // namespace

Json error_reply(std::string_view message) {
  return Json{{"ok", false}, {"error", std::string(message)}};
}

// Names are compared exactly, case included, and at most one handler is looked up and run. `now`
// is fixed for the whole command, so its steps share one time.
Json handle_command(Engine& engine, std::string_view name, const Json& arguments,
                    std::uint64_t now) {
  for (const Command& command : kCommands) {
    if (command.name == name) {
      Call call{engine, arguments, now};
      return command.handler(call);
    }
  }
  return error_reply(fmt::format("Unknown command {}", name));
}

}  // namespace kelo
