#include "approve/auto_approve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/kelo_folder.h"
#include "util/foreign_file.h"
#include "util/home.h"
#include "util/json.h"
#include "util/utf8.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudeNotJson =
    "Couldn't read ~/.claude/settings.json (it isn't plain JSON), so nothing was changed.";
constexpr std::string_view kClaudeNotJsonWhileOn =
    "Couldn't read ~/.claude/settings.json (it isn't plain JSON), so its approval settings were "
    "not put back. Fix the file and switch Approve everything off again.";

constexpr std::string_view kPermissions = "permissions";
constexpr std::string_view kDefaultMode = "defaultMode";
constexpr std::string_view kBypass = "bypassPermissions";
constexpr std::string_view kSkipPrompt = "skipDangerousModePermissionPrompt";

constexpr std::string_view kApprovalKey = "approval_policy";
constexpr std::string_view kSandboxKey = "sandbox_mode";
constexpr std::string_view kApprovalLine = "approval_policy = \"never\"";
constexpr std::string_view kSandboxLine = "sandbox_mode = \"danger-full-access\"";

/// The journal, as kept in `auto-approve.json`. The two `created` members go beyond the
/// previous values: they let switching off remove a file that did not exist before, so the
/// agent's folder ends up exactly as it was.
// The implicit moves only move JSON values, which are noexcept; clang-tidy's exception check
// follows them into nlohmann's debug assertions.
struct Journal {     // NOLINT(bugprone-exception-escape)
  Json claude_mode;  // string or null
  Json claude_skip;  // boolean or null
  bool claude_touched = false;
  bool claude_created = false;
  Json codex_approval;  // string or null
  Json codex_sandbox;   // string or null
  bool codex_touched = false;
  bool codex_created = false;
};

Json journal_to_json(const Journal& journal) {
  Json object = Json::object();
  object["claude_mode"] = journal.claude_mode;
  object["claude_skip"] = journal.claude_skip;
  object["claude_touched"] = journal.claude_touched;
  object["codex_approval"] = journal.codex_approval;
  object["codex_sandbox"] = journal.codex_sandbox;
  object["codex_touched"] = journal.codex_touched;
  object["claude_created"] = journal.claude_created;
  object["codex_created"] = journal.codex_created;
  return object;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = json_member(object, key);
  return found == nullptr ? Json(nullptr) : *found;
}

Journal journal_from_json(const std::optional<Json>& value) {
  Journal journal;
  if (!value || !value->is_object()) {
    // The journal exists but cannot be read: what Kelo changed is unknown, so take both agents
    // as changed with nothing to put back. Switching off then removes exactly the no-prompt
    // values that are still in place, which errs on the side of asking again.
    journal.claude_touched = true;
    journal.codex_touched = true;
    return journal;
  }
  journal.claude_mode = member_or_null(*value, "claude_mode");
  journal.claude_skip = member_or_null(*value, "claude_skip");
  journal.claude_touched = json_bool(*value, "claude_touched").value_or(false);
  journal.claude_created = json_bool(*value, "claude_created").value_or(false);
  journal.codex_approval = member_or_null(*value, "codex_approval");
  journal.codex_sandbox = member_or_null(*value, "codex_sandbox");
  journal.codex_touched = json_bool(*value, "codex_touched").value_or(false);
  journal.codex_created = json_bool(*value, "codex_created").value_or(false);
  return journal;
}

[[nodiscard]] Result<void> save_journal(const fs::path& path, const Journal& journal) {
  return write_json_file(path, journal_to_json(journal));
}

bool file_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

/// The text of an agent's file; absent when there is no such file. A file that exists but
/// cannot be read is an error, never "empty": writing over it would lose the user's settings.
[[nodiscard]] Result<std::optional<std::string>> read_agent_file(const fs::path& path) {
  auto read = read_foreign_file(path);
  if (!read) {
    if (read.error().failure == ForeignReadFailure::unreachable) {
      return fail(Error::format("Couldn't read {}", read.error().error.message));
    }
    return fail(Error::format("Couldn't read {}.", path.string()));
  }
  if (!*read) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move((*read)->text));
}

/// Writes an agent's file the way the agents themselves do (see `write_foreign_file`): a
/// linked dotfile is written through, and the file keeps its permission bits.
[[nodiscard]] Result<void> write_agent_file(const fs::path& path, std::string_view text) {
  if (auto written = write_foreign_file(path, text); !written) {
    return fail(Error::format("Couldn't save {}: {}.", path.string(), written.error().message));
  }
  return {};
}

/// Removes `path`; a file that is already gone is no failure.
[[nodiscard]] Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(fmt::format("Couldn't remove {}", path.string())));
  }
  return {};
}

bool folder_exists(const fs::path& file) {
  std::error_code error;
  return fs::is_directory(file.parent_path(), error);
}

/// JSON text laid out like `original`, so that a file whose values end up as they were also
/// ends up byte for byte as it was: the same indentation (spaces or tabs, and how many), a
/// single line when it was one, and the final newline when it had one. A new file gets two
/// spaces.
std::string json_text_like(const Json& value, const std::optional<std::string>& original) {
  int indent = 2;
  char indent_char = ' ';
  bool final_newline = false;
  if (original) {
    std::string_view text = *original;
    final_newline = text.ends_with('\n');
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.remove_suffix(1);
    }
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      // One line: compact, unless it was an empty object that now gains members.
      if (text.find(':') != std::string_view::npos) {
        indent = -1;
      }
    } else {
      const std::size_t start = newline + 1;
      std::size_t end = start;
      while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
        ++end;
      }
      if (end > start) {
        indent_char = text[start];
        indent = static_cast<int>(end - start);
      }
    }
  }
  std::string out = value.dump(indent, indent_char, false, Json::error_handler_t::replace);
  if (final_newline) {
    out += '\n';
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view trim_leading_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  return text;
}

/// Index of the top-level line of `key` among `lines`, if any.
std::optional<std::size_t> find_top_level_line(const std::vector<std::string_view>& lines,
                                               std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim_leading_blanks(lines[i]);
    if (line.starts_with('[')) {
      return std::nullopt;  // the first table header ends the top level
    }
    if (line.starts_with(key) && trim_leading_blanks(line.substr(key.size())).starts_with('=')) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::string> journal_line(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

[[nodiscard]] Result<void> switch_claude_on(const fs::path& path,
                                            const std::optional<std::string>& original,
                                            Json settings) {
  auto& permissions = settings[kPermissions];
  if (permissions.is_null()) {
    permissions = Json::object();
  }
  permissions[kDefaultMode] = kBypass;
  settings[kSkipPrompt] = true;
  return write_agent_file(path, json_text_like(settings, original));
}

[[nodiscard]] Result<void> switch_codex_on(const fs::path& path, const std::string& original) {
  std::string text = with_codex_top_level_line(original, kApprovalKey, std::string(kApprovalLine));
  text = with_codex_top_level_line(text, kSandboxKey, std::string(kSandboxLine));
  return write_agent_file(path, text);
}

/// Puts the journalled Claude values back where they are still Kelo's.
[[nodiscard]] Result<void> restore_claude(const fs::path& path, const Journal& journal) {
  auto original = read_agent_file(path);
  if (!original) {
    return fail(original.error());
  }
  if (!*original) {
    return {};  // deleted meanwhile: nothing of Kelo's is left in it
  }
  auto settings = parse_json(**original);
  if (!settings || !settings->is_object()) {
    return fail(std::string(kClaudeNotJsonWhileOn));
  }
  Json restored = *settings;
  if (auto permissions = restored.find(kPermissions);
      permissions != restored.end() && permissions->is_object()) {
    if (auto mode = permissions->find(kDefaultMode);
        mode != permissions->end() && *mode == kBypass) {
      if (journal.claude_mode.is_null()) {
        permissions->erase(kDefaultMode);
        if (permissions->empty()) {
          restored.erase(kPermissions);
        }
      } else {
        *mode = journal.claude_mode;
      }
    }
  }
  if (auto skip = restored.find(kSkipPrompt); skip != restored.end() && *skip == true) {
    if (journal.claude_skip.is_null()) {
      restored.erase(kSkipPrompt);
    } else {
      *skip = journal.claude_skip;
    }
  }
  if (restored == *settings) {
    return {};  // nothing of Kelo's left: leave the file as the user has it
  }
  if (journal.claude_created && restored.empty()) {
    return remove_if_present(path);
  }
  return write_agent_file(path, json_text_like(restored, *original));
}

/// Puts the journalled Codex lines back where they are still Kelo's.
[[nodiscard]] Result<void> restore_codex(const fs::path& path, const Journal& journal) {
  auto original = read_agent_file(path);
  if (!original) {
    return fail(original.error());
  }
  if (!*original) {
    return {};
  }
  std::string text = **original;
  if (codex_top_level_line(text, kApprovalKey) == kApprovalLine) {
    text = with_codex_top_level_line(text, kApprovalKey, journal_line(journal.codex_approval));
  }
  if (codex_top_level_line(text, kSandboxKey) == kSandboxLine) {
    text = with_codex_top_level_line(text, kSandboxKey, journal_line(journal.codex_sandbox));
  }
  if (text == **original) {
    return {};
  }
  if (journal.codex_created && text.empty()) {
    return remove_if_present(path);
  }
  return write_agent_file(path, text);
}

}  // namespace

AutoApprovePaths locate_auto_approve_paths(const fs::path& kelo_folder) {
  AutoApprovePaths paths;
  paths.journal = kelo_folder / kAutoApproveJournal;
  const auto home = home_folder();
  if (home) {
    paths.claude_settings = *home / ".claude" / "settings.json";
  }
  if (const char* codex_home = std::getenv("CODEX_HOME"); codex_home && *codex_home) {
    paths.codex_config = fs::path(codex_home) / "config.toml";
  } else if (home) {
    paths.codex_config = *home / ".codex" / "config.toml";
  }
  return paths;
}

bool auto_approve_is_on(const AutoApprovePaths& paths) {
  return file_exists(paths.journal);
}

std::optional<std::string> codex_top_level_line(std::string_view text, std::string_view key) {
  const auto lines = split_lines(text);
  if (auto index = find_top_level_line(lines, key)) {
    return std::string(lines[*index]);
  }
  return std::nullopt;
}

std::string with_codex_top_level_line(std::string_view text, std::string_view key,
                                      const std::optional<std::string>& line) {
  auto lines = split_lines(text);
  if (auto index = find_top_level_line(lines, key)) {
    if (line) {
      lines[*index] = *line;
    } else {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*index));
    }
  } else if (line) {
    lines.insert(lines.begin(), *line);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      joined += '\n';
    }
    joined += lines[i];
  }
  return joined;
}

[[nodiscard]] Result<std::string> turn_auto_approve_on(const AutoApprovePaths& paths) {
  if (auto_approve_is_on(paths)) {
    return std::string(kAutoApproveOnText);
  }
  const bool claude = paths.claude_settings && folder_exists(*paths.claude_settings);
  const bool codex = paths.codex_config && folder_exists(*paths.codex_config);

  Journal journal;
  std::optional<std::string> claude_text;
  Json claude_settings = Json::object();
  if (claude) {
    auto text = read_agent_file(*paths.claude_settings);
    if (!text) {
      return fail(std::string(kClaudeNotJson));
    }
    claude_text = *text;
    if (claude_text) {
      auto parsed = parse_json(*claude_text);
      if (!parsed || !parsed->is_object()) {
        return fail(std::string(kClaudeNotJson));
      }
      claude_settings = std::move(*parsed);
    }
    const auto permissions = claude_settings.find(kPermissions);
    if (permissions != claude_settings.end() && !permissions->is_object() &&
        !permissions->is_null()) {
      // Replacing it would lose what the user wrote there, and the journal could not bring it
      // back.
      return fail(std::string(kClaudeNotJson));
    }
    journal.claude_mode = permissions == claude_settings.end() || permissions->is_null()
                              ? Json(nullptr)
                              : member_or_null(*permissions, kDefaultMode);
    journal.claude_skip = member_or_null(claude_settings, kSkipPrompt);
    journal.claude_created = !claude_text.has_value();
  }

  std::string codex_text;
  if (codex) {
    auto text = read_agent_file(*paths.codex_config);
    if (!text) {
      return fail(Error::format("{} So nothing was changed.", text.error().message));
    }
    journal.codex_created = !text->has_value();
    codex_text = text->value_or("");
    auto approval = codex_top_level_line(codex_text, kApprovalKey);
    auto sandbox = codex_top_level_line(codex_text, kSandboxKey);
    // The journal keeps the old lines as JSON text, which holds only UTF-8: other bytes would
    // come back as replacement characters, and the file would not be as it was.
    if ((approval && !valid_utf8(*approval)) || (sandbox && !valid_utf8(*sandbox))) {
      return fail(Error::format(
          "Couldn't read {}: a line Kelo would change isn't valid UTF-8, so nothing was changed.",
          paths.codex_config->string()));
    }
    journal.codex_approval = approval ? Json(*approval) : Json(nullptr);
    journal.codex_sandbox = sandbox ? Json(*sandbox) : Json(nullptr);
  }

  // The journal goes to disk, marking an agent as touched, before its file changes: whatever
  // happens after, switching off knows what to look at, and it only ever puts back values that
  // are still Kelo's.
  journal.claude_touched = claude;
  journal.codex_touched = codex;
  if (auto saved = save_journal(paths.journal, journal); !saved) {
    return fail(Error::format("Couldn't save {}, so nothing was changed.", paths.journal.string()));
  }
  if (claude) {
    if (auto written = switch_claude_on(*paths.claude_settings, claude_text, claude_settings);
        !written) {
      return fail(written.error());
    }
  }
  if (codex) {
    if (auto written = switch_codex_on(*paths.codex_config, codex_text); !written) {
      return fail(written.error());
    }
  }
  return std::string(kAutoApproveOnText);
}

[[nodiscard]] Result<std::string> turn_auto_approve_off(const AutoApprovePaths& paths) {
  if (!auto_approve_is_on(paths)) {
    return std::string(kAutoApproveOffText);
  }
  Journal journal = journal_from_json(read_json_file(paths.journal));
  std::optional<Error> failure;
  if (journal.claude_touched && paths.claude_settings) {
    if (auto restored = restore_claude(*paths.claude_settings, journal); restored) {
      journal.claude_touched = false;
    } else {
      failure = restored.error();
    }
  }
  if (journal.codex_touched && paths.codex_config) {
    if (auto restored = restore_codex(*paths.codex_config, journal); restored) {
      journal.codex_touched = false;
    } else if (!failure) {
      failure = restored.error();
    }
  }
  if (failure) {
    // Keep the journal, now naming only what is still to be put back, for the next try.
    (void)save_journal(paths.journal, journal);
    return fail(*failure);
  }
  if (auto removed = remove_if_present(paths.journal); !removed) {
    return fail(removed.error());
  }
  return std::string(kAutoApproveOffText);
}

bool AutoApproveSwitch::confirm_pending(Clock::time_point now) const {
  return confirm_opened_ && now >= *confirm_opened_ && now - *confirm_opened_ < kConfirmWindow &&
         !on();
}

std::optional<Notice> AutoApproveSwitch::toggle(Clock::time_point now) {
  if (on()) {
    confirm_opened_.reset();
    auto result = turn_auto_approve_off(paths_);
    return Notice{std::string(kAutoApproveTitle), result ? *result : result.error().message};
  }
  confirm_opened_ = now;
  return std::nullopt;
}

std::optional<Notice> AutoApproveSwitch::confirm(Clock::time_point now) {
  if (!confirm_pending(now)) {
    return std::nullopt;
  }
  confirm_opened_.reset();
  auto result = turn_auto_approve_on(paths_);
  return Notice{std::string(kAutoApproveTitle), result ? *result : result.error().message};
}

}  // namespace kelo
