/*
 * Supplies the agents that processes are matched against, and finds an agent's display name by its
 * id. `builtin_agents` builds the fixed list, `agent_entries` adds the custom agents and watched
 * apps of the settings, and the name lookups walk such a list and return the first entry whose id
 * fits. Nothing is cached, so changed settings count from the next call.
 */
#include "ai/agent_catalogue.h"

#include <array>

namespace kelo {

namespace {

constexpr std::array<std::string_view, 6> kInterpreters = {"node",   "bun",     "deno",
                                                           "python", "python3", "pythonw"};

}  // namespace

std::vector<AgentSpec> builtin_agents() {
  return {
      {"claude-code",
       "Claude Code",
       {"claude"},
       {"@anthropic-ai/claude-code", "claude-code"},
       {".claude/projects"},
       1.0},
      {"codex", "Codex", {"codex"}, {"@openai/codex"}, {".codex/sessions"}, 1.0},
      {"gemini", "Gemini CLI", {"gemini"}, {"@google/gemini-cli"}, {".gemini/tmp"}, 1.0},
      {"cursor-agent", "Cursor Agent", {"cursor-agent"}, {"cursor-agent"}, {}, 1.0},
      {"opencode", "OpenCode", {"opencode"}, {"opencode-ai"}, {}, 1.0},
      {"aider", "Aider", {"aider"}, {"aider-chat", "/bin/aider"}, {}, 1.0},
      {"copilot", "Copilot CLI", {}, {"@github/copilot"}, {}, 1.0},
      {"amp", "Amp", {}, {"@sourcegraph/amp"}, {}, 1.0},
      {"goose", "Goose", {"goose"}, {}, {}, 1.0},
      {"ollama", "Ollama", {"ollama", "ollama app"}, {}, {}, 8.0},
  };
}

AgentSpec claude_app_agent() {
  return {std::string(kClaudeAppId), "Claude app", {}, {}, {}, 4.0};
}

std::vector<AgentSpec> agent_entries(const Settings& settings) {
  std::vector<AgentSpec> entries = builtin_agents();
  for (const CustomAgent& agent : settings.custom_agents) {
    // The prefixes keep these ids apart from the built-in ones, none of which holds a colon: a
    // custom agent named `codex` becomes `custom:codex`.
    entries.push_back({"custom:" + agent.name,
                       agent.name,
                       agent.executables,
                       {},
                       {},
                       agent.idle_cpu.value_or(1.0)});
  }
  for (const WatchedApp& app : settings.watched_apps) {
    entries.push_back({"app:" + app.id, app.name, {app.id}, {}, {}, 2.0});
  }
  return entries;
}

bool is_script_interpreter(std::string_view name) {
  auto known = [](std::string_view candidate) {
    for (std::string_view interpreter : kInterpreters) {
      if (candidate == interpreter) {
        return true;
      }
    }
    return false;
  };
  if (known(name)) {
    return true;
  }
  // For `python3.11` the last character that is no digit or dot is the `n` at 5, so `python` is
  // looked up. A name of digits and dots alone gives `npos` and is refused.
  const auto end = name.find_last_not_of("0123456789.");
  return end != std::string_view::npos && end + 1 < name.size() && known(name.substr(0, end + 1));
}

std::optional<std::string> agent_display_name(std::string_view id) {
  for (const AgentSpec& agent : builtin_agents()) {
    if (agent.id == id) {
      return agent.name;
    }
  }
  if (id == kClaudeAppId) {
    return claude_app_agent().name;
  }
  return std::nullopt;
}

std::optional<std::string> agent_display_name(std::string_view id, const Settings& settings) {
  for (const AgentSpec& agent : agent_entries(settings)) {
    if (agent.id == id) {
      return agent.name;
    }
  }
  // `agent_entries` leaves this entry out, so its id needs a check of its own.
  if (id == kClaudeAppId) {
    return claude_app_agent().name;
  }
  return std::nullopt;
}

}  // namespace kelo
