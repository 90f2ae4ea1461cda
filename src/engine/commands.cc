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
#include "engine/protected_names.h"
#include "engine/status_report.h"
#include "util/text.h"
#include "util/time_text.h"
#include "util/utf8.h"

namespace kelo {
namespace {

constexpr double kMaxAlwaysMinutes = 10080;
constexpr double kMaxWakeMinutes = 1440;
constexpr double kDefaultWakeMinutes = 60;
constexpr double kMaxIdleCpu = 400;
constexpr std::size_t kMaxAppNameBytes = 64;
constexpr std::size_t kMaxAgentNameCharacters = 64;
constexpr std::size_t kEnergyApps = 15;
/// A scheduled or clock time must lie more than this many seconds ahead.
constexpr std::uint64_t kMinimumAhead = 60;
/// A wake given in Unix seconds must lie less than this far ahead (7 days).
constexpr std::uint64_t kMaximumWakeAhead = 604800;

/// A finite value of 0 or more as an unsigned 32-bit number: fractions cut, saturating.
std::uint32_t saturating_u32(double value) {
  if (!(value > 0)) {
    return 0;
  }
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

Json handle_mode(Call& call) {
  std::optional<Mode> mode;
  if (auto word = text_argument(call.arguments, "mode")) {
    mode = parse_mode(*word);
  }
  if (!mode) {
    return error_reply("mode must be off, auto (when busy) or always");
  }
  Settings after = call.settings();
  if (*mode != Mode::always) {
    // Leaving always mode clears its end and the mode to return to (the commit does that).
    after.mode = *mode;
    call.commit(std::move(after));
    return call.status_reply();
  }

  std::optional<double> limit;
  auto until_hour = numeric_argument(call.arguments, "until_hour");
  if (until_hour && std::isfinite(*until_hour) && *until_hour >= 0) {
    const int hour = static_cast<int>(std::min(*until_hour, 23.0));
    const std::uint64_t end = next_local_time(call.now, {hour, 0}, kMinimumAhead);
    limit = std::ceil(static_cast<double>(end - call.now) / 60);
  } else if (auto minutes = minutes_argument(call.arguments, "minutes")) {
    if (std::isfinite(*minutes) && *minutes >= 0) {
      limit = std::min(std::max(*minutes, 1.0), kMaxAlwaysMinutes);
    }
  }

  if (after.mode != Mode::always) {
    after.mode_before_always = after.mode;
  }
  after.mode = Mode::always;
  if (limit) {
    const double capped = std::min(*limit, kMaxAlwaysMinutes);
    const auto seconds = capped > 0 ? static_cast<std::uint64_t>(capped * 60) : 60;
    after.always_until = call.now + seconds;
  } else {
    after.always_until.reset();
  }
  call.commit(std::move(after));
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
  Settings after = call.settings();
  after.preset = *preset;
  call.commit(std::move(after));
  return call.status_reply();
}

Json set_setting(Call& call, SafetyChange safety) {
  auto key = text_argument(call.arguments, "key");
  if (!key) {
    return error_reply("needs key");
  }
  std::ranges::replace(*key, '-', '_');
  const Json* given = argument(call.arguments, "value");
  const Json value = given != nullptr ? *given : Json(nullptr);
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
  const std::string app = canonical_app_name(trim(*app_text));
  if (app.empty() || app.size() > kMaxAppNameBytes) {
    return error_reply("app must be an executable name like chrome or spotify");
  }
  const std::string rule_word = lower_ascii(trim(*rule_text));
  Settings after = call.settings();
  if (rule_word == "reset" || rule_word == "default") {
    after.app_rules.erase(app);
  } else {
    auto rule = parse_app_rule(*rule_text);
    if (!rule) {
      return error_reply("rule must be leave, slow, pause or default");
    }
    if (is_protected_name(app)) {
      return error_reply(
          fmt::format("{} is part of the system and is never slowed or paused", app));
    }
    after.app_rules[app] = *rule;
  }
  call.commit(std::move(after));
  Json reply = call.status_reply();
  reply["app"] = app;
  return reply;
}

Json handle_watch(Call& call) {
  auto app_text = text_argument(call.arguments, "app");
  const std::string_view given = app_text ? trim(*app_text) : std::string_view{};
  if (given.empty()) {
    return error_reply("needs app");
  }
  const std::string id = canonical_app_name(given);
  if (id.empty() || id.size() > kMaxAppNameBytes) {
    return error_reply("app must be an executable name");
  }
  std::string name(given);
  for (const WatchCandidate& candidate : watch_candidates(call.state())) {
    if (candidate.id == id) {
      name = candidate.name;
      break;
    }
  }
  Settings after = call.settings();
  std::erase_if(after.watched_apps, [&](const WatchedApp& app) { return app.id == id; });
  if (bool_argument(call.arguments, "remove") != true) {
    after.watched_apps.push_back({id, name});
  }
  call.commit(std::move(after));
  Json reply = call.status_reply();
  Json names = Json::array();
  for (const WatchedApp& app : call.settings().watched_apps) {
    names.push_back(app.name);
  }
  reply["watch_list"] = std::move(names);
  return reply;
}

Json handle_track(Call& call) {
  auto agent = text_argument(call.arguments, "agent");
  if (!agent) {
    return error_reply("needs agent");
  }
  const Settings& settings = call.settings();
  const bool listed = std::ranges::find(settings.track_only, *agent) != settings.track_only.end();
  const bool running = std::ranges::any_of(
      call.state().scan.agents, [&](const AgentActivity& record) { return record.id == *agent; });
  if (!running && !listed) {
    return error_reply(fmt::format("no agent {} is running", *agent));
  }
  Settings after = settings;
  std::erase(after.track_only, *agent);
  const auto keeps = bool_argument(call.arguments, "keeps");
  const bool only_tracked = keeps ? !*keeps : !listed;
  if (only_tracked) {
    after.track_only.push_back(*agent);
  }
  call.commit(std::move(after));
  return call.status_reply();
}

Json handle_agent(Call& call) {
  auto name_text = text_argument(call.arguments, "name");
  auto executable_text = text_argument(call.arguments, "executable");
  if (!name_text || !executable_text) {
    return error_reply("needs name and executable");
  }
  const std::string name = utf8_prefix(*name_text, kMaxAgentNameCharacters);
  const std::string executable = canonical_app_name(trim(*executable_text));
  const bool remove = bool_argument(call.arguments, "remove") == true;
  // An agent without a name or a process name could never be matched nor kept in the file.
  if (name.empty() || (!remove && executable.empty())) {
    return error_reply("needs name and executable");
  }
  Settings after = call.settings();
  std::erase_if(after.custom_agents, [&](const CustomAgent& agent) { return agent.name == name; });
  if (!remove) {
    after.custom_agents.push_back(
        {name, {executable}, number_argument(call.arguments, "idle_cpu", kMaxIdleCpu)});
  }
  call.commit(std::move(after));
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
  if (const Json* pid = argument(call.arguments, "pid"); pid != nullptr && !pid->is_null()) {
    auto value = numeric_argument(call.arguments, "pid");
    if (!value || !std::isfinite(*value) || saturating_u32(*value) < 2) {
      return error_reply("pid must be a running process id");
    }
    owner = saturating_u32(*value);
  }
  std::optional<double> limit;
  if (auto minutes = minutes_argument(call.arguments, "minutes");
      minutes && std::isfinite(*minutes) && *minutes > 0) {
    limit = std::min(*minutes, kMaxHoldMinutes);
  }
  const std::string reason = reason_argument(call.arguments, "Asked to stay awake");
  return hold_reply(call, call.engine.create_hold(reason, limit, owner, call.now));
}

Json handle_wake(Call& call) {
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
  std::string text;
  if (auto given = text_argument(call.arguments, "time")) {
    text = *given;
  } else if (const Json* time = argument(call.arguments, "time");
             time != nullptr && (time->is_number_unsigned() ||
                                 (time->is_number_integer() && time->get<std::int64_t>() >= 0))) {
    text = fmt::format("{}", time->get<std::uint64_t>());
  }
  text = lower_ascii(text);

  Settings after = call.settings();
  if (text == "off" || text == "none" || text == "cancel") {
    after.wake_at.reset();
    call.commit(std::move(after));
    Json reply = call.status_reply();
    reply["wakeAt"] = nullptr;
    return reply;
  }

  const std::string_view trimmed = trim(text);
  std::optional<std::uint64_t> wake_at;
  if (auto clock = parse_clock(trimmed, ClockText::hours_and_minutes)) {
    wake_at = next_local_time(call.now, *clock, kMinimumAhead);
  } else if (!trimmed.empty() &&
             std::ranges::all_of(trimmed, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
    if (error == std::errc{} && end == trimmed.data() + trimmed.size() &&
        seconds > call.now + kMinimumAhead && seconds < call.now + kMaximumWakeAhead) {
      wake_at = seconds;
    }
  }
  if (!wake_at) {
    return error_reply("time: HH:MM (24-hour), off, or Unix seconds");
  }

  after.wake_at = *wake_at;
  if (auto minutes = minutes_argument(call.arguments, "minutes");
      minutes && std::isfinite(*minutes) && *minutes >= 0) {
    after.wake_for_minutes =
        std::max<std::uint32_t>(saturating_u32(std::min(*minutes, kMaxWakeMinutes)), 5);
  }
  call.commit(std::move(after));
  Json reply = call.status_reply();
  reply["wakeAt"] = clock_text(*wake_at);
  return reply;
}

Json handle_sleep_now(Call& call) {
  call.engine.sleep_now(call.now);
  return call.status_reply();
}

Json handle_override_floor(Call& call) {
  if (bool_argument(call.arguments, "on") != false) {
    return error_reply("Going below the battery limit can only be allowed from the Kelo menu");
  }
  call.engine.mutable_state().decision.below_floor_allowed = false;
  call.engine.decide(call.now);
  Json reply = call.status_reply();
  reply["below_floor_allowed"] = false;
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

constexpr std::array<Command, 23> kCommands = {{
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
}};

}  // namespace

Json error_reply(std::string_view message) {
  return Json{{"ok", false}, {"error", std::string(message)}};
}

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

namespace {

/// A phone answer is sealed and sent as one relay message; this keeps it inside one.
constexpr std::size_t kPhoneAnswerBytes = 2800;
constexpr std::size_t kPhoneAnswerAgents = 4;

/// The schema's settings with only what the phone's form needs; the descriptions and notes
/// would not fit into one relay message.
Json phone_schema(const Json& reply) {
  Json settings = Json::array();
  if (const auto rows = reply.find("settings"); rows != reply.end() && rows->is_array()) {
    for (const Json& row : *rows) {
      Json cut = Json::object();
      for (const char* key : {"key", "type", "allowed", "category", "value"}) {
        if (const auto field = row.find(key); field != row.end()) {
          cut[key] = *field;
        }
      }
      settings.push_back(std::move(cut));
    }
  }
  return Json{{"ok", json_bool(reply, "ok").value_or(true)}, {"settings", std::move(settings)}};
}

bool too_long(const Json& answer) {
  // Names read from processes need not be UTF-8; the phone thread writes them replaced too.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kPhoneAnswerBytes;
}

/// Keeps the answer inside one relay message: first the watch list keeps only the apps that are
/// on, then the agents are cut to the first few and the holds go, and last the other programs'
/// locks go.
void trim_phone_answer(Json& answer) {
  if (!too_long(answer) || !answer.contains("panel")) {
    return;
  }
  Json& panel = answer["panel"];
  if (const auto watch = panel.find("watch"); watch != panel.end() && watch->is_array()) {
    Json on = Json::array();
    for (const Json& app : *watch) {
      if (json_bool(app, "on").value_or(false)) {
        on.push_back(app);
      }
    }
    *watch = std::move(on);
  }
  if (!too_long(answer)) {
    return;
  }
  if (const auto agents = panel.find("agents");
      agents != panel.end() && agents->is_array() && agents->size() > kPhoneAnswerAgents) {
    Json first = Json::array();
    for (std::size_t i = 0; i < kPhoneAnswerAgents; ++i) {
      first.push_back((*agents)[i]);
    }
    *agents = std::move(first);
  }
  panel.erase("holds");
  if (too_long(answer)) {
    panel.erase("otherInhibitors");
  }
}

}  // namespace

Json answer_phone_command(Engine& engine, std::string_view name, const Json& arguments,
                          std::uint64_t now) {
  if (!phone_may_send(name)) {
    return error_reply(kNotAllowed);
  }
  const Json reply = handle_command(engine, name, arguments, now);
  if (name == "schema") {
    return phone_schema(reply);
  }
  Json answer = Json::object();
  for (const char* key : {"ok", "error", "next"}) {
    if (const auto field = reply.find(key); field != reply.end()) {
      answer[key] = *field;
    }
  }
  // The same report as the `panel` command, so the phone's view follows every command; `panel`
  // itself has just made it, and other programs' locks are asked of logind once.
  answer["panel"] = name == "panel"
                        ? reply
                        : panel_report(engine.state(), now, engine.platform().sensors.host_name(),
                                       engine.platform().lock_and_lid.other_inhibitors());
  trim_phone_answer(answer);
  return answer;
}

}  // namespace kelo
