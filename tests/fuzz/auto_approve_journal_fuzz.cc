// auto-approve.json: the journal that switching auto-approve off puts the agents' files back
// from, with both agents' files as auto-approve left them.

#include "approve/auto_approve.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto home = kelo::fuzz::scratch_folder() / "home";
  const kelo::AutoApprovePaths paths{
      .claude_settings = home / ".claude" / "settings.json",
      .codex_config = home / ".codex" / "config.toml",
      .journal = home / "kelo" / "auto-approve.json",
  };
  kelo::fuzz::put_file(*paths.claude_settings,
                       "{\n  \"permissions\": {\n    \"defaultMode\": \"bypassPermissions\"\n  },\n"
                       "  \"skipDangerousModePermissionPrompt\": true\n}\n");
  kelo::fuzz::put_file(*paths.codex_config,
                       "approval_policy = \"never\"\nsandbox_mode = \"danger-full-access\"\n"
                       "model = \"o3\"\n");
  kelo::fuzz::put_file(paths.journal, kelo::fuzz::input_text(data, size));
  (void)kelo::turn_auto_approve_off(paths);
  return 0;
}
