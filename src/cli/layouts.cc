/*
 * Turns the JSON reply to a request into the text a person reads in the terminal. reply_text()
 * picks the layout by the Layout value, and the layout functions read the reply through member()
 * and format single values through shown(). Nothing is printed here; the functions build and
 * return strings. Fields may be absent or of another type: lines behind a type check are then left
 * out, while a missing value passed straight to shown() appears as "null".
 */
#include "cli/layouts.h"

#include <fmt/core.h>

#include <cmath>
#include <string>

#include "util/time_text.h"

namespace kelo::cli {

namespace {

// A default-constructed Json is null: it is no string, number, array or object, and it equals
// neither true nor false.
const Json kMissing;

// Returns a reference into `object` or to kMissing, so callers bind the result without copying,
// for as long as the reply lives. Calls are nested, as for the hold's id in reply_text(), so
// json_member() may be handed kMissing itself.
const Json& member(const Json& object, std::string_view key) {
  const Json* found = json_member(object, key);
  return found == nullptr ? kMissing : *found;
}

/// A value as a person reads it: strings without quotes, whole numbers without decimals,
/// booleans as on/off.
std::string shown(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? "on" : "off";
  }
  // dump() would write 40.0 with its decimal, so floats take their own path.
  if (value.is_number_float()) {
    return fmt::format("{}", value.get<double>());
  }
  // Integers, null and nested values end here. Invalid UTF-8 inside them is replaced instead of
  // making dump() throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Takes hours but passes minutes on: 1.5 becomes 90. From 99 upwards the figure is capped.
std::string hours_text(double hours) {
  if (hours >= 99) {
    return "99+ h";
  }
  return duration_text(hours * 60);
}

std::string status_layout(const Json& reply) {
  std::string text;
  if (const Json& status = member(reply, "status"); status.is_string()) {
    text += status.get<std::string>() + "\n";
  }
  if (const Json& battery = member(reply, "battery"); battery.is_object()) {
    text += "Battery " + shown(member(battery, "percent")) + "%";
    const Json& hours = member(reply, "hours_left_closed");
    // Being plugged in wins over the estimate, so the hours appear only on battery and when the
    // reply has a number. A missing on_power counts as not plugged in.
    if (member(battery, "on_power") == true) {
      text += " · plugged in";
    } else if (hours.is_number()) {
      text += " · ≈" + hours_text(hours.get<double>()) + " left with the lid closed";
    }
    text += "\n";
  }
  if (const Json& warning = member(reply, "warning"); warning.is_string()) {
    text += warning.get<std::string>() + "\n";
  }
  if (const Json& wake = member(reply, "wake_warning"); wake.is_string()) {
    text += wake.get<std::string>() + "\n";
  }
  // Only an explicit false prints this line; a tray_icon without `shown` stays silent. The same
  // goes for keeps_awake below.
  if (const Json& icon = member(reply, "tray_icon"); member(icon, "shown") == false) {
    text += "No tray icon: " + shown(member(icon, "problem")) + "\n";
  }
  if (const Json& watching = member(reply, "watching"); watching.is_array()) {
    for (const Json& agent : watching) {
      text += "  " + shown(member(agent, "name"));
      if (const Json& project = member(agent, "project");
          project.is_string() && !project.get<std::string>().empty()) {
        text += " in " + project.get<std::string>();
      }
      text += ": ";
      if (member(agent, "working") == true) {
        text += "working (" + shown(member(agent, "cpu_percent")) + "% CPU)";
      } else {
        text += "idle";
      }
      if (member(agent, "keeps_awake") == false) {
        text += " · tracked only";
      }
      text += "\n";
    }
  }
  if (const Json& holds = member(reply, "holds"); holds.is_array()) {
    for (const Json& hold : holds) {
      text += "  hold " + shown(member(hold, "id")) + ": " + shown(member(hold, "reason")) + "\n";
    }
  }
  return text;
}

std::string settings_layout(const Json& reply) {
  std::string text;
  if (const Json& settings = member(reply, "settings"); settings.is_array()) {
    for (const Json& setting : settings) {
      text += shown(member(setting, "key")) + " = " + shown(member(setting, "value"));
      // Allowed values 0, 15, 30 and 60 come out as [0|15|30|60], and true and false as [on|off].
      if (const Json& allowed = member(setting, "allowed"); allowed.is_array()) {
        std::string choices;
        for (const Json& choice : allowed) {
          if (!choices.empty()) {
            choices += '|';
          }
          choices += shown(choice);
        }
        text += "   [" + choices + "]";
      }
      text += "\n    " + shown(member(setting, "description"));
      if (const Json& note = member(setting, "note"); note.is_string()) {
        text += " (" + note.get<std::string>() + ")";
      }
      text += "\n";
    }
  }
  text +=
      "Change with: kelo set <key> <value>. Per-app rules: kelo rule <app> "
      "leave|slow|pause. File: " +
      shown(member(reply, "config_file")) + "\n";
  return text;
}

std::string power_layout(const Json& reply) {
  const Json& watts = member(reply, "system_watts");
  std::string text = "Using " + (watts.is_number() ? shown(watts) : std::string("unknown")) +
                     " W now (" + shown(member(reply, "source")) + ").\n";
  if (const Json& suspects = member(reply, "suspects"); suspects.is_array()) {
    for (const Json& suspect : suspects) {
      // A suspect is active when its problem is present: that is the one to fix.
      bool active = member(suspect, "active") == true;
      text += std::string(active ? "•" : "✓") + " " + shown(member(suspect, "title")) + "\n";
      const Json& setting = member(suspect, "setting");
      const Json& suggested = member(suspect, "suggested");
      // A command is suggested only when the problem is present and the reply gives both the
      // setting and the value; otherwise the title stands alone.
      if (active && !setting.is_null() && !suggested.is_null()) {
        text += "    fix: kelo set " + shown(setting) + " " + shown(suggested) + "\n";
      }
    }
  }
  return text;
}

std::string energy_layout(const Json& reply) {
  std::string text;
  if (const Json& apps = member(reply, "apps"); apps.is_array()) {
    for (const Json& app : apps) {
      const Json& cpu = member(app, "cpu_percent");
      // The share is right-aligned in six characters, so 12.34 prints as two blanks and 12.3%. The
      // type check keeps get<double>() from throwing on a missing value, which shows as 0.0. Names
      // over 24 characters are not cut and push the rest of their row to the right.
      text += fmt::format("{:>6.1f}%  {:<24} lid closed: {}\n",
                          cpu.is_number() ? cpu.get<double>() : 0.0, shown(member(app, "name")),
                          shown(member(app, "while_closed")));
    }
  }
  return text;
}

// Supplies the words after "Released" in reply_text(): 0 gives "no holds", 1 gives "1 hold" and 3
// gives "3 holds". Without a number it is plain "holds".
std::string released_text(const Json& released) {
  if (!released.is_number()) {
    return "holds";
  }
  auto count = released.get<double>();
  if (count == 0) {
    return "no holds";
  }
  return count == 1 ? "1 hold" : shown(released) + " holds";
}

std::string phone_layout(const Json& reply) {
  std::string text = shown(member(reply, "line")) + "\n";
  if (const Json& hint = member(reply, "hint"); hint.is_string()) {
    text += hint.get<std::string>() + "\n";
  }
  text += member(reply, "paired") == true ? "Paired: yes\n"
                                          : "Paired: no (kelo phone pair shows the code)\n";
  text += "Relay: " + shown(member(reply, "server")) + "\n";
  const Json& page = member(reply, "panel_url");
  // An address that is missing, empty or not a string reads "none".
  text += "Phone page: " +
          (page.is_string() && !page.get<std::string>().empty() ? shown(page) : "none") + "\n";
  if (const Json& trouble = member(reply, "status"); trouble.is_string()) {
    text += trouble.get<std::string>() + "\n";
  }
  return text;
}

}  // namespace

std::string reply_text(Layout layout, const Json& reply) {
  const Json& status = member(reply, "status");
  // Worked out before the switch because hold, release and plain all end with it.
  const std::string message = status.is_string() ? status.get<std::string>() : "Done";
  // There is no default case, so a compiler that checks enum switches can point out a Layout
  // without one. Plain breaks out to the final return.
  switch (layout) {
    case Layout::status:
      return status_layout(reply);
    case Layout::hold:
      return "Holding (id " + shown(member(member(reply, "hold"), "id")) + "). " + message + "\n";
    case Layout::release:
      return "Released " + released_text(member(reply, "released")) + ". " + message + "\n";
    case Layout::settings:
      return settings_layout(reply);
    case Layout::power:
      return power_layout(reply);
    case Layout::energy:
      return energy_layout(reply);
    case Layout::config:
      return shown(member(reply, "path")) + "\n";
    case Layout::phone:
      return phone_layout(reply);
    case Layout::phone_pairing:
      return shown(member(reply, "link")) + "\n";
    case Layout::login:
      return member(reply, "open_at_login") == true ? "Kelo opens when you log in.\n"
                                                    : "Kelo no longer opens when you log in.\n";
    case Layout::plain:
      break;
  }
  return message + "\n";
}

}  // namespace kelo::cli
