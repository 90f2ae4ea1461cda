/*
 * Describes the tools Kelo offers over MCP as one JSON array of names, descriptions and input
 * schemas; nothing here carries out a call. Small helpers make schema fragments, tool wraps them
 * into a full entry, and build_tools appends the entries in the order clients will see. The keys
 * for set_setting come from the settings table, while the other word lists are written out by
 * hand. mcp_tools builds the array on its first call and returns that same array afterwards.
 */
#include "mcp/mcp_tools.h"

#include <initializer_list>
#include <string>

#include "core/settings_table.h"

namespace kelo {

namespace {

// The defaults are an empty object and an empty array rather than null, because a schema needs
// those types for properties and required. A tool that passes neither, such as status, accepts an
// empty object and nothing else, since additionalProperties is false.
Json tool(const char* name, const char* description, Json properties = Json::object(),
          Json required = Json::array()) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema",
               {{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}}}};
}

Json typed(const char* type) {
  return Json{{"type", type}};
}

Json described(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

/// Minutes as a number, or a length of time as people type it ("90m", "2h", "1h30m").
Json minutes(const char* description) {
  // The union type lets a client send 90 or "90m". No range or text pattern is set, so a limit
  // such as 10080 (7 * 24 * 60) is stated in the description alone.
  return Json{{"type", Json::array({"number", "string"})}, {"description", description}};
}

Json one_of(std::initializer_list<const char*> words) {
  Json choices = Json::array();
  for (const char* word : words) {
    choices.push_back(word);
  }
  return Json{{"type", "string"}, {"enum", std::move(choices)}};
}

Json build_tools() {
  Json tools = Json::array();
  tools.push_back(tool(
      "status",
      "What Kelo is doing: whether closing the lid keeps the machine working, battery %, hours "
      "left with the lid closed, which agents it sees and whether they're working, and the apps "
      "using the most CPU."));
  tools.push_back(tool(
      "stay_awake",
      "Keep the machine awake, including with the lid closed, until released, for a number of "
      "minutes, or until this session ends. Use before long unattended work.",
      {{"reason", described("string", "Shown in the tray menu, e.g. 'Running the test suite'")},
       {"minutes", minutes("Optional limit in minutes, or a length like 90m, 2h or 1h30m "
                           "(max 10080 = 7 days)")}}));
  tools.push_back(tool("release",
                       "End a stay_awake hold this session made (by id), or all of this "
                       "session's holds when no id is given.",
                       {{"id", typed("string")}}));
  // The schema does not tie minutes to always: mode auto with minutes 30 also fits it, and only
  // the description says when minutes applies.
  tools.push_back(tool("set_mode",
                       "off = never keep awake; auto (When Busy) = only while an agent is "
                       "working; always = until turned off or for a number of minutes.",
                       {{"mode", one_of({"off", "auto", "always"})},
                        {"minutes", minutes("With always: minutes, or a length like 90m, 2h or "
                                            "1h30m (max 10080 = 7 days)")}},
                       {"mode"}));
  tools.push_back(tool("set_preset", "How hard to save battery while the lid is closed.",
                       {{"preset", one_of({"max_battery", "balanced", "full_speed"})}},
                       {"preset"}));
  Json app = described("string", "Executable name, e.g. chrome, spotify, slack");
  tools.push_back(tool("set_app_rule",
                       "What happens to an app while the lid is closed: leave it, slow it, pause "
                       "it (frozen until the lid opens), or default (back to the preset).",
                       {{"app", app}, {"rule", one_of({"leave", "slow", "pause", "default"})}},
                       {"app", "rule"}));
  tools.push_back(tool("watch_app",
                       "Make an app keep the machine awake while it's busy (e.g. blender, "
                       "ffmpeg), or stop watching it.",
                       {{"app", typed("string")}, {"remove", typed("boolean")}}, {"app"}));
  tools.push_back(
      tool("energy",
           "Apps using the most CPU right now and what happens to each while the lid is closed."));
  tools.push_back(tool("settings",
                       "List every Kelo setting with its current value, allowed values, what it "
                       "does and any safety rule. Read this before changing settings."));
  Json keys = Json::array();
  // Reading the keys from the table keeps the two in step: a row added to command_settings shows
  // up here without an edit. The pointers are followed unchecked, so none may be null.
  for (const SettingRow* setting : command_settings()) {
    keys.push_back(std::string(setting->command.key));
  }
  Json key = Json{{"type", "string"}, {"enum", std::move(keys)}};
  // value has a description but no type, so a number, a boolean and a string all fit the schema,
  // whichever key is chosen.
  tools.push_back(tool("set_setting",
                       "Change one setting (see settings for every key and what it does). Safety "
                       "settings can only be made stricter from here: battery_floor can only go "
                       "up and heat_guard can only be turned on.",
                       {{"key", key}, {"value", {{"description", "Number, on/off, or text"}}}},
                       {"key", "value"}));
  tools.push_back(tool("power",
                       "Power use right now and what is using it, with the setting that would "
                       "cut each (busy apps, preset, power saver), plus what the laptop learned "
                       "it draws open and closed."));
  tools.push_back(tool("setup_prompt",
                       "The recommended steps for setting Kelo up with the person. Use when "
                       "asked to set up or tune Kelo."));
  return tools;
}

}  // namespace

const Json& mcp_tools() {
  // A local static is initialised once, even when several threads arrive together. The settings
  // table is read at that moment, so rows changed later would not reach the key list.
  static const Json tools = build_tools();
  return tools;
}

}  // namespace kelo
