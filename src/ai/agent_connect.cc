/*
 * Registers the `kelo` executable as an MCP server in the config files of two agents, and gives
 * the text for doing so by hand. `connect_agents` picks the agents and collects one outcome for
 * each. Both connect functions go through the same steps: read the file, find where a write should
 * go, back up the old content, then replace the file. The backup has to come before the
 * replacement, and a failed backup ends the attempt with the config untouched.
 */
#include "ai/agent_connect.h"

#include <fmt/core.h>

#include <cerrno>
#include <system_error>

#include "util/foreign_file.h"
#include "util/json.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

/// Reads an agent's config file: absent when it does not exist, an error naming the file for
/// anything else.
[[nodiscard]] Result<std::optional<ForeignFile>> read_config(const fs::path& path) {
  auto read = read_foreign_file(path);
  if (!read) {
    return fail(read.error().error);
  }
  return std::move(*read);
}

/// Keeps the file as it was beside the file a replacement goes to, with the same permissions.
[[nodiscard]] Result<void> save_backup(const fs::path& target, const ForeignFile& file) {
  fs::path backup = target;
  // `+=` extends the file name, giving `.claude.json.kelo-backup`, where `/=` would add a path
  // component. The name is fixed, so each save for a target goes to the same place.
  backup += ".kelo-backup";
  return replace_foreign_file(backup, file.text, file.mode);
}

}  // namespace

[[nodiscard]] Result<fs::path> current_executable() {
  std::error_code error;
  // On Linux this link names the running binary by its full path, however it was started.
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(fmt::format("can't find the kelo executable: {}", error.message()));
  }
  return path;
}

std::string mcp_setup_text(const fs::path& executable) {
  const std::string exe = executable.string();
  // `{0}` uses the one argument in all four places. The quotes keep a path with spaces together
  // when a line is pasted into a shell.
  return fmt::format(
      "Claude Code:  claude mcp add kelo -- \"{0}\" mcp\n"
      "Codex:        codex mcp add kelo -- \"{0}\" mcp\n"
      "Gemini CLI:   gemini mcp add kelo \"{0}\" mcp\n"
      "\n"
      "Any other MCP client: command \"{0}\", argument \"mcp\" (stdio).\n",
      exe);
}

std::optional<ConnectTarget> parse_connect_target(std::string_view word) {
  for (const ConnectTargetWord& known : kConnectTargetWords) {
    if (word == known.word) {
      return known.target;
    }
  }
  return std::nullopt;
}

std::vector<ConnectOutcome> connect_agents(ConnectTarget target, const fs::path& home,
                                           const fs::path& executable) {
  std::error_code error;
  // An agent named outright is tried even if its config is missing; `all` takes in just those
  // found under `home`, so it can yield an empty list. Passing `error` keeps the lookups from
  // throwing, and a failed lookup counts as not found.
  bool claude = target == ConnectTarget::claude ||
                (target == ConnectTarget::all && fs::exists(home / ".claude.json", error));
  bool codex = target == ConnectTarget::codex ||
               (target == ConnectTarget::all && fs::is_directory(home / ".codex", error));
  std::vector<ConnectOutcome> outcomes;
  if (claude) {
    outcomes.push_back({"Claude Code", connect_claude(home, executable)});
  }
  if (codex) {
    outcomes.push_back({"Codex", connect_codex(home, executable)});
  }
  return outcomes;
}

[[nodiscard]] Result<std::string> connect_claude(const fs::path& home, const fs::path& executable) {
  const fs::path path = home / ".claude.json";
  auto read = read_config(path);
  if (!read) {
    return fail(read.error());
  }
  // A missing file is an error here, while `connect_codex` creates the one it needs.
  if (!*read) {
    return fail(Error::from_errno(path.string(), ENOENT));
  }
  const ForeignFile& file = **read;
  auto document = parse_json(file.text);
  if (!document) {
    return fail(fmt::format("{} isn't valid JSON, so I left it alone", path.string()));
  }
  if (!document->is_object()) {
    return fail(fmt::format("{} isn't a JSON object, so I left it alone", path.string()));
  }
  const fs::path target = foreign_write_target(path);
  if (auto saved = save_backup(target, file); !saved) {
    return fail(saved.error());
  }
  // `[]` adds a null when the key is missing, and whatever is not an object becomes an empty one,
  // so the assignment below has an object to work on.
  Json& servers = (*document)["mcpServers"];
  if (!servers.is_object()) {
    servers = Json::object();
  }
  // An existing `kelo` entry is overwritten, so running this again after the executable has moved
  // updates its path; other servers stay.
  servers["kelo"] =
      Json{{"type", "stdio"}, {"command", executable.string()}, {"args", Json::array({"mcp"})}};
  if (auto written = replace_foreign_file(target, json_text(*document), file.mode); !written) {
    return fail(written.error());
  }
  return std::string("Added to Claude Code for all projects. New sessions can use Kelo.");
}

[[nodiscard]] Result<std::string> connect_codex(const fs::path& home, const fs::path& executable) {
  const fs::path folder = home / ".codex";
  const fs::path path = folder / "config.toml";
  auto read = read_config(path);
  if (!read) {
    return fail(read.error());
  }
  std::string text = *read ? (*read)->text : std::string();
  // A plain text search, as the file is not parsed. A table already there is left as it is,
  // including its command path.
  if (text.find("[mcp_servers.kelo]") != std::string::npos) {
    return std::string("Codex already has Kelo.");
  }
  const fs::path target = foreign_write_target(path);
  // Stays empty for a new file, which has no earlier permissions to carry over.
  std::optional<mode_t> mode;
  if (*read) {
    mode = (*read)->mode;
    if (auto saved = save_backup(target, **read); !saved) {
      return fail(saved.error());
    }
  } else {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      return fail(fmt::format("{}: {}", folder.string(), error.message()));
    }
  }
  // Ends an unfinished last line and adds a blank one: `a = 1` becomes `a = 1`, an empty line,
  // then the table header. The table goes last because TOML keys belong to the header above them,
  // so earlier keys keep their tables.
  if (!text.empty()) {
    if (text.back() != '\n') {
      text.push_back('\n');
    }
    text.push_back('\n');
  }
  text += "[mcp_servers.kelo]\ncommand = " + toml_basic_string(executable.string()) +
          "\nargs = [\"mcp\"]\n";
  if (auto written = replace_foreign_file(target, text, mode); !written) {
    return fail(written.error());
  }
  return std::string("Added to Codex. New sessions can use Kelo.");
}

std::string toml_basic_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char symbol : text) {
    // Unsigned, so that the bytes of UTF-8 characters are not negative and taken for control
    // characters below.
    const auto c = static_cast<unsigned char>(symbol);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          quoted += fmt::format("\\u{:04X}", c);
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace kelo
