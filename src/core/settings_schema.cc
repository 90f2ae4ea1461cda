/*
 * Answers the `schema` command and applies `set` commands, both from the rows of the settings
 * table. Two visitors over a row's kind do the work: SchemaFormOf turns a setting into its type,
 * allowed values and current value, and CommandSetter checks a given JSON value and writes it
 * through the row's pointer to member. The setter returns an empty optional on success, or the
 * words that complete a "needs ..." message. Its checks come before its single write, so a refused
 * command leaves the settings as they were. Nothing here saves to disk.
 */
#include "core/settings_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <variant>

#include "core/arguments.h"
#include "core/settings_file.h"

namespace kelo {
namespace {

/// A capped number as a whole unsigned value (fractions cut).
std::uint32_t whole(double number) {
  // The cast is undefined for a negative, too large or NaN value, so the caller must have checked
  // the range first. 15.9 becomes 15.
  return static_cast<std::uint32_t>(number);
}

/// How the schema shows one setting: its type, what it allows (null when anything goes) and its
/// current value.
struct SchemaForm {
  std::string_view type;
  Json allowed;
  Json value;
};

struct SchemaFormOf {
  const Settings& settings;

  SchemaForm operator()(const FlagSetting& flag) const {
    return {"bool", Json::array({"on", "off"}), settings.*flag.field};
  }

  SchemaForm operator()(const NumberSetting& number) const {
    // A plain range becomes one text such as "0-80", fixed steps one text each ("0", "15", "30",
    // "60"); the value beside them stays a JSON number.
    Json allowed = Json::array();
    if (number.steps.empty()) {
      allowed.push_back(fmt::format("{}-{}", number.least, number.most));
    } else {
      for (std::uint32_t step : number.steps) {
        allowed.push_back(fmt::to_string(step));
      }
    }
    return {number.steps.empty() ? "int" : "enum", std::move(allowed), settings.*number.field};
  }

  template <typename Value>
  SchemaForm operator()(const WordSetting<Value>& word) const {
    Json allowed = Json::array();
    for (Value offered : word.offered) {
      allowed.push_back(command_word(offered));
    }
    return {"enum", std::move(allowed), command_word(settings.*word.field)};
  }

  SchemaForm operator()(const TextSetting& text) const {
    return {"string", nullptr, settings.*text.field};
  }

  // Points in time and the settings of their own shape are changed by commands of their own.
  SchemaForm operator()(const MomentSetting&) const { return {}; }
  SchemaForm operator()(DedicatedSetting) const { return {}; }
};

/// Changes one setting from the value a command gave; the problem when it cannot.
struct CommandSetter {
  const SettingRow& row;
  const Json& value;
  Settings& settings;
  SafetyChange safety;

  // Both must hold: the row is marked tighten-only and the caller has no leave to loosen it.
  bool tighten_only() const {
    return row.command.reach == CommandReach::tighten_only && safety == SafetyChange::tighten_only;
  }

  std::optional<std::string> operator()(const FlagSetting& flag) const {
    const auto on = bool_value(value);
    if (!on) {
      return "on/off";
    }
    // The current value plays no part: "off" is refused even when the flag is already off.
    if (!*on && tighten_only()) {
      return fmt::format(
          "to be turned off from the Kelo menu, or by you at a terminal with "
          "`kelo set {} off`, which asks you to confirm (agents and the phone can "
          "only turn it on)",
          row.command.key);
    }
    settings.*flag.field = *on;
    return std::nullopt;
  }

  std::optional<std::string> operator()(const NumberSetting& number) const {
    const auto given = numeric_value(value);
    // NaN has to be stopped here: both range comparisons below are false for it, so it would reach
    // the cast in whole().
    if (!given || !std::isfinite(*given)) {
      return std::string(number.needs);
    }
    if (!number.steps.empty()) {
      // Steps match exactly, without rounding: 15.0 passes as 15, while 15.5 and 45 are refused.
      if (std::ranges::none_of(number.steps, [&](std::uint32_t step) { return *given == step; })) {
        return std::string(number.needs);
      }
    } else if (*given < number.least || *given > number.most) {
      // Never held to the range in silence: a value the person did not give would stand.
      return fmt::format("a value from {} to {} (not {})", number.least, number.most, *given);
    }
    // Fractions are cut before the safety comparison, so the value compared is the value stored.
    // With a floor of 20, 20.9 becomes 20 and is accepted, while 19.9 becomes 19 and is refused
    // under tighten-only.
    const std::uint32_t held = whole(*given);
    if (held < settings.*number.field && tighten_only()) {
      return fmt::format(
          "to be lowered from the Kelo menu, or by you at a terminal with "
          "`kelo set {} {}`, which asks you to confirm (agents and the phone can "
          "only raise it)",
          row.command.key, held);
    }
    settings.*number.field = held;
    return std::nullopt;
  }

  std::optional<std::string> operator()(const TextSetting& text) const {
    // The type test comes first because a string reference may only be taken from a JSON string.
    if (!value.is_string() || !text.valid(value.get_ref<const std::string&>())) {
      return std::string(text.needs);
    }
    settings.*text.field = value.get<std::string>();
    return std::nullopt;
  }

  // Mode and preset run their own commands; the rest have commands of their own shape.
  template <typename Kind>
  std::optional<std::string> operator()(const Kind&) const {
    // `mode` and `preset` are found by key yet end here, with the same words as an unknown key.
    return "a known key";
  }
};

}  // namespace

Json setting_value(const SettingRow& row, const Settings& settings) {
  // The key decides, not the kind: `openAtLogin` is a plain flag but has no command key, so it
  // gives null.
  if (row.command.key.empty()) {
    return nullptr;
  }
  return std::visit(SchemaFormOf{settings}, row.kind).value;
}

std::optional<std::string> set_from_command(Settings& settings, std::string_view key_text,
                                            const Json& value, SafetyChange safety) {
  std::string key(key_text);
  // The table is matched on exact keys, so `battery-floor` has to become `battery_floor` first.
  std::ranges::replace(key, '-', '_');
  const SettingRow* row = setting_for_command(key);
  if (row == nullptr) {
    return "a known key";
  }
  return std::visit(CommandSetter{*row, value, settings, safety}, row->kind);
}

Json settings_schema_reply(const Settings& settings, const std::filesystem::path& config_file) {
  Json rows = Json::array();
  for (const SettingRow* setting : command_settings()) {
    SchemaForm form = std::visit(SchemaFormOf{settings}, setting->kind);
    Json row = Json::object();
    row["key"] = setting->command.key;
    row["type"] = form.type;
    row["category"] = setting->command.category;
    row["description"] = setting->command.help;
    row["value"] = std::move(form.value);
    // Of the settings listed here only text leaves `allowed` null; its row then has no such entry
    // at all.
    if (!form.allowed.is_null()) {
      row["allowed"] = std::move(form.allowed);
    }
    if (!setting->command.note.empty()) {
      row["note"] = setting->command.note;
    }
    rows.push_back(std::move(row));
  }
  Json lists = Json::array({
      Json{{"name", "app_rules"},
           {"how", "kelo rule <app> leave|slow|pause|default  (MCP: set_app_rule)"},
           {"what", "Per-app override of the preset while the lid is closed."}},
      Json{{"name", "watched_apps"},
           {"how", "kelo watch <app> [--remove]  (MCP: watch_app)"},
           {"what", "Apps or tools that keep the laptop awake while busy."}},
  });
  return Json{
      {"ok", true},
      {"settings", std::move(rows)},
      {"lists", std::move(lists)},
      {"config_file", config_file.string()},
      {"how_to_change",
       "kelo set <key> <value>, MCP set_setting, or edit config.json (reloads instantly)."}};
}

}  // namespace kelo
