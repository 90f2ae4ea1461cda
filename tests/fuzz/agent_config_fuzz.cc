// The agents' own configuration files that Kelo edits: Claude Code's settings.json and Codex's
// config.toml (switched to their no-prompt modes and back), and Claude Code's .claude.json (where
// `kelo connect` registers the MCP server). The input holds the three files, cut at separator
// lines; an empty part is a missing file.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ai/agent_connect.h"
#include "approve/auto_approve.h"
#include "fuzz_support.h"
#include "util/json.h"

namespace {

void put_or_remove(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::remove(path);
  if (!text.empty()) {
    kelo::fuzz::put_file(path, text);
  }
}

std::optional<std::string> text_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = kelo::fuzz::split_parts(kelo::fuzz::input_text(data, size), 3);
  const auto home = kelo::fuzz::scratch_folder() / "agents";
  const kelo::AutoApprovePaths paths{
      .claude_settings = home / ".claude" / "settings.json",
      .codex_config = home / ".codex" / "config.toml",
      .journal = home / "kelo" / "auto-approve.json",
  };
  std::filesystem::create_directories(home / ".claude");
  std::filesystem::create_directories(home / ".codex");
  std::filesystem::create_directories(home / "kelo");
  std::filesystem::remove(paths.journal);
  put_or_remove(*paths.claude_settings, parts[0]);
  put_or_remove(*paths.codex_config, parts[1]);
  const auto claude_before = kelo::parse_json(parts[0]);

  if (kelo::turn_auto_approve_on(paths) && kelo::turn_auto_approve_off(paths)) {
    // Nothing left changed: Codex's file byte for byte, Claude's settings value for value.
    if (text_of(*paths.codex_config).value_or("") != parts[1]) {
      std::abort();
    }
    const auto claude_text = text_of(*paths.claude_settings);
    const auto claude_after = claude_text ? kelo::parse_json(*claude_text) : std::nullopt;
    if (claude_before ? claude_after != claude_before : claude_text.has_value()) {
      std::abort();
    }
  }

  put_or_remove(home / ".claude.json", parts[2]);
  (void)kelo::connect_claude(home, "/usr/bin/kelo");
  (void)kelo::connect_codex(home, "/usr/bin/kelo");
  return 0;
}
