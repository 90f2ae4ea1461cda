#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo {

/// The absolute path of the running executable; agents start it with the argument "mcp".
[[nodiscard]] Result<std::filesystem::path> current_executable();

/// The lines `kelo mcp-setup` prints: the command that registers `executable` with each
/// agent, and what any other MCP client needs.
std::string mcp_setup_text(const std::filesystem::path& executable);

/// Which agents `kelo connect` registers with.
enum class ConnectTarget { all, claude, codex };

/// A word `kelo connect` takes, and the agents it names.
struct ConnectTargetWord {
  std::string_view word;
  ConnectTarget target;
};

/// Every word `kelo connect` takes, in the order shells offer them.
inline constexpr ConnectTargetWord kConnectTargetWords[] = {
    {"claude", ConnectTarget::claude},
    {"codex", ConnectTarget::codex},
    {"all", ConnectTarget::all},
    {"claude-code", ConnectTarget::claude},
    {"claude_code", ConnectTarget::claude},
};

/// "all", "claude", "claude-code" (also "claude_code") or "codex"; absent for other words.
std::optional<ConnectTarget> parse_connect_target(std::string_view word);

/// One agent's outcome: the line to print, or why it was left alone or failed.
struct ConnectOutcome {
  std::string agent;
  Result<std::string> line;
};

/// Registers `executable` as the MCP server "kelo" with the chosen agents under `home`. With
/// `all`, only the agents that are set up here: Claude Code when `.claude.json` exists, Codex
/// when the folder `.codex` exists. Empty when `all` found neither.
std::vector<ConnectOutcome> connect_agents(ConnectTarget target, const std::filesystem::path& home,
                                           const std::filesystem::path& executable);

/// Adds the server to Claude Code's `.claude.json` for all projects, after a backup
/// (`.claude.json.kelo-backup`, same permissions). A file that is not JSON, or not a JSON
/// object, is left byte for byte as it was.
[[nodiscard]] Result<std::string> connect_claude(const std::filesystem::path& home,
                                                 const std::filesystem::path& executable);

/// Appends the table [mcp_servers.kelo] to Codex's `.codex/config.toml`, after a backup;
/// does nothing when the table is already there. A missing file is created.
[[nodiscard]] Result<std::string> connect_codex(const std::filesystem::path& home,
                                                const std::filesystem::path& executable);

/// `text` as a TOML basic string with its quotes: backslash, double quote and control
/// characters escaped, so no path can end the string or add lines to the file.
std::string toml_basic_string(std::string_view text);

/// Printed by `kelo connect` when it finds no agent to register with.
inline constexpr std::string_view kNoAgentFound =
    "No agent found here. Use: kelo connect claude | codex";

}  // namespace kelo
