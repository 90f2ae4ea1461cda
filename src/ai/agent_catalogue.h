#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace kelo {

/// One kind of agent the detector looks for.
struct AgentSpec {
  /// Unique key, also written into settings and shown to tools ("claude-code", "app:blender").
  std::string id;
  /// The name shown to people.
  std::string name;
  /// A process whose normalised name equals one of these is this agent.
  std::vector<std::string> process_names;
  /// A script interpreter whose first four arguments contain one of these runs this agent.
  std::vector<std::string> markers;
  /// Folders relative to the home folder; files written there mean the agent is working.
  std::vector<std::string> session_folders;
  /// Percent of one CPU; the agent's process tree using more than this is activity.
  double idle_cpu = 1.0;

  bool operator==(const AgentSpec&) const = default;
};

/// Id of the Claude desktop app entry, matched only by its executable path.
inline constexpr std::string_view kClaudeAppId = "claude-app";

/// The ten built-in agents, freshly built, in the order that decides which entry wins when
/// several could match.
std::vector<AgentSpec> builtin_agents();

/// The Claude desktop app entry ("claude-app", "Claude app", idle CPU 4.0). It has no names or
/// markers: only the executable-path rule matches it.
AgentSpec claude_app_agent();

/// What a pass matches against, in order: the built-in agents, one entry per custom agent
/// ("custom:<name>") and one per watched app ("app:<id>", idle CPU 2.0). The Claude desktop
/// app entry is not part of it (see `claude_app_agent`).
std::vector<AgentSpec> agent_entries(const Settings& settings);

/// True when a normalised process name is a script interpreter. A version suffix counts
/// ("python3.11" is the interpreter "python3"): distributions install python3 as a symbolic
/// link to the versioned binary, and the executable link names the target.
bool is_script_interpreter(std::string_view name);

/// The display name of an agent id: the built-in agents and the Claude desktop app.
std::optional<std::string> agent_display_name(std::string_view id);
/// The same, also knowing the custom agents and watched apps of `settings`.
std::optional<std::string> agent_display_name(std::string_view id, const Settings& settings);

}  // namespace kelo
