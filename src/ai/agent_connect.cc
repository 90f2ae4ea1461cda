#include "ai/agent_connect.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/files.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

/// A file read whole, with the permission bits to give its replacement and backup.
struct ReadFile {
  std::string text;
  mode_t mode = 0;
};

/// Reads `path`; absent when it does not exist, an error naming the file for anything else.
[[nodiscard]] Result<std::optional<ReadFile>> read_config(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::optional<ReadFile>();
    }
    return fail(Error::from_errno(path.string()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return fail(Error::from_errno(path.string()));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("{} isn't a regular file", path.string()));
  }
  ReadFile file{.text = {}, .mode = static_cast<mode_t>(info.st_mode & 07777)};
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error::from_errno(path.string()));
    }
    if (got == 0) {
      return std::optional<ReadFile>(std::move(file));
    }
    file.text.append(buffer, static_cast<size_t>(got));
  }
}

/// Where to write a replacement: the file a symlink points to, so that a linked dotfile stays
/// a link.
fs::path write_target(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    fs::path resolved = fs::canonical(path, error);
    if (!error) {
      return resolved;
    }
  }
  return path;
}

/// Writes `text` whole; with `mode` the file keeps the permissions of the one it replaces.
[[nodiscard]] Result<void> write_with_mode(const fs::path& path, std::string_view text,
                                           std::optional<mode_t> mode) {
  auto written = mode ? atomic_write(path, text, *mode) : atomic_write(path, text);
  if (!written) {
    return fail(written.error().message);
  }
  return {};
}

[[nodiscard]] Result<void> save_backup(const fs::path& target, const ReadFile& file) {
  fs::path backup = target;
  backup += ".kelo-backup";
  return write_with_mode(backup, file.text, file.mode);
}

}  // namespace

[[nodiscard]] Result<fs::path> current_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(fmt::format("can't find the kelo executable: {}", error.message()));
  }
  return path;
}

std::string mcp_setup_text(const fs::path& executable) {
  const std::string exe = executable.string();
  return fmt::format(
      "Claude Code:  claude mcp add kelo -- \"{0}\" mcp\n"
      "Codex:        codex mcp add kelo -- \"{0}\" mcp\n"
      "Gemini CLI:   gemini mcp add kelo \"{0}\" mcp\n"
      "\n"
      "Any other MCP client: command \"{0}\", argument \"mcp\" (stdio).\n",
      exe);
}

std::optional<ConnectTarget> parse_connect_target(std::string_view word) {
  if (word == "all") {
    return ConnectTarget::all;
  }
  if (word == "claude" || word == "claude-code" || word == "claude_code") {
    return ConnectTarget::claude;
  }
  if (word == "codex") {
    return ConnectTarget::codex;
  }
  return std::nullopt;
}

std::vector<ConnectOutcome> connect_agents(ConnectTarget target, const fs::path& home,
                                           const fs::path& executable) {
  std::error_code error;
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
  if (!*read) {
    return fail(Error::from_errno(path.string(), ENOENT));
  }
  const ReadFile& file = **read;
  auto document = parse_json(file.text);
  if (!document) {
    return fail(fmt::format("{} isn't valid JSON, so I left it alone", path.string()));
  }
  if (!document->is_object()) {
    return fail(fmt::format("{} isn't a JSON object, so I left it alone", path.string()));
  }
  const fs::path target = write_target(path);
  if (auto saved = save_backup(target, file); !saved) {
    return fail(saved.error());
  }
  Json& servers = (*document)["mcpServers"];
  if (!servers.is_object()) {
    servers = Json::object();
  }
  servers["kelo"] =
      Json{{"type", "stdio"}, {"command", executable.string()}, {"args", Json::array({"mcp"})}};
  if (auto written = write_with_mode(target, json_text(*document), file.mode); !written) {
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
  if (text.find("[mcp_servers.kelo]") != std::string::npos) {
    return std::string("Codex already has Kelo.");
  }
  const fs::path target = write_target(path);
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
  if (!text.empty()) {
    if (text.back() != '\n') {
      text.push_back('\n');
    }
    text.push_back('\n');
  }
  text += "[mcp_servers.kelo]\ncommand = " + toml_basic_string(executable.string()) +
          "\nargs = [\"mcp\"]\n";
  if (auto written = write_with_mode(target, text, mode); !written) {
    return fail(written.error());
  }
  return std::string("Added to Codex. New sessions can use Kelo.");
}

std::string toml_basic_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char symbol : text) {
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
