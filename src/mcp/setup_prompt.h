#pragma once

#include <string_view>

namespace kelo {

/// The steps an agent follows to set Kelo up with the person: the `setup_prompt` MCP tool
/// answers it and `kelo prompt` prints it.
inline constexpr std::string_view kSetupPrompt =
    "Kelo is installed on this laptop. It keeps the machine awake with the lid closed while you "
    "(and other agents) work, and cuts power use while the lid is shut. You can control all of "
    "it through the `kelo` MCP tools (or the `kelo` command). Set it up for me:\n"
    "\n"
    "1. Call settings and power to see every setting and what is using power right now.\n"
    "2. Ask me, in one short message: which apps must keep running at full speed with the lid "
    "shut (music, calls, a local model, Docker...), and whether the laptop should stay awake "
    "only while agents work or always.\n"
    "3. Apply the strongest savings that don't touch what I named: preset max_battery, "
    "low_power, and per-app rules with set_app_rule.\n"
    "4. From now on, call stay_awake before long work and release when it's done.\n"
    "\n"
    "Never turn off the heat guard or lower the battery limit; Kelo won't let you, and that's on "
    "purpose.";

}  // namespace kelo
