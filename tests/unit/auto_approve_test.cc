/*
 * Switches auto-approve on and off against throwaway Claude and Codex settings files and compares
 * the files afterwards, often byte for byte. Turning on writes Kelo's values into both files and
 * keeps the earlier ones in a journal; turning off uses that journal to put them back, so many
 * tests switch on, edit or damage something, then switch off. The fixture points HOME at a
 * temporary folder before it locates the paths that its tests share. Further tests cover the UTF-8
 * check, the editing of top-level Codex lines and the confirmation window of AutoApproveSwitch.
 */
#include "approve/auto_approve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "temp_dir.h"
#include "util/files.h"
#include "util/foreign_file.h"
#include "util/json.h"
#include "util/utf8.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

/// A home folder with both agents set up, and the Kelo folder beside it.
class AutoApproveTest : public ::testing::Test {
 protected:
  // The environment must be in place before the paths are located, because they are derived from
  // HOME and CODEX_HOME. With CODEX_HOME given as null, Codex's file is expected under the
  // temporary home's .codex folder.
  AutoApproveTest()
      : home_env_("HOME", (dir_ / "home").c_str()), codex_env_("CODEX_HOME", nullptr) {
    fs::create_directories(dir_ / "home" / ".claude");
    fs::create_directories(dir_ / "home" / ".codex");
    fs::create_directories(dir_ / "kelo");
    paths_ = locate_auto_approve_paths(dir_ / "kelo");
  }

  fs::path claude() const { return *paths_.claude_settings; }
  fs::path codex() const { return *paths_.codex_config; }

  // An empty optional writes nothing, which is how a case asks for a missing file; "" writes an
  // empty one. A failed ASSERT here returns from this helper only, not from the calling test.
  void put(const fs::path& path, const std::optional<std::string>& text) {
    if (text) {
      ASSERT_TRUE(atomic_write(path, *text));
    }
  }

  // A file that can't be read and one that doesn't parse both come out as a null Json.
  Json claude_json() const { return parse_json(read_file(claude()).value_or("")).value_or(Json()); }

  // Must stay the first member: the HOME guard is built from this path, and members are
  // initialised in declaration order.
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv codex_env_;
  AutoApprovePaths paths_;
};

TEST_F(AutoApproveTest, LocatesTheAgentsFilesAndTheJournal) {
  EXPECT_EQ(paths_.claude_settings, dir_ / "home" / ".claude" / "settings.json");
  EXPECT_EQ(paths_.codex_config, dir_ / "home" / ".codex" / "config.toml");
  EXPECT_EQ(paths_.journal, dir_ / "kelo" / "auto-approve.json");
  // The variable is read when the paths are located, so a second call sees the new folder while
  // paths_ keeps the old one. The folder doesn't exist, and its path is returned all the same.
  ScopedEnv codex_home("CODEX_HOME", (dir_ / "elsewhere").c_str());
  EXPECT_EQ(locate_auto_approve_paths(dir_ / "kelo").codex_config,
            dir_ / "elsewhere" / "config.toml");
}

TEST_F(AutoApproveTest, OnThenOffPutsBothFilesBackByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> claude;
    std::optional<std::string> codex;
  };
  const Case cases[] = {
      {"neither file exists", std::nullopt, std::nullopt},
      {"Claude's own layout with a mode, Codex with both lines and a table",
       R"json({
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(ls:*)"
    ],
    "defaultMode": "acceptEdits"
  },
  "skipDangerousModePermissionPrompt": false
})json",
       "model = \"o3\"\napproval_policy = \"on-request\"\nsandbox_mode = \"workspace-write\"\n\n"
       "[profiles.fast]\napproval_policy = \"never\"\n"},
      {"four spaces and a final newline, no permissions; Codex lines without spaces",
       "{\n    \"theme\": \"dark\",\n    \"env\": {\n        \"A\": \"1\"\n    }\n}\n",
       "approval_policy=\"untrusted\"\n  sandbox_mode =\"read-only\"\n"},
      {"tabs; Codex without the keys at the top level",
       "{\n\t\"permissions\": {\n\t\t\"deny\": []\n\t}\n}",
       "# my settings\n[sandbox_workspace_write]\nsandbox_mode = \"x\"\n"},
      {"one line; empty Codex file",
       R"({"model":"sonnet","skipDangerousModePermissionPrompt":true})", ""},
      {"an empty object", "{}", "model = \"o3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so that a case with no file doesn't inherit the one left by the case
    // before it.
    fs::remove(claude());
    fs::remove(codex());
    put(claude(), c.claude);
    put(codex(), c.codex);

    auto on = turn_auto_approve_on(paths_);
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(*on, kAutoApproveOnText);
    EXPECT_TRUE(auto_approve_is_on(paths_));
    const Json settings = claude_json();
    EXPECT_EQ(settings["permissions"]["defaultMode"], "bypassPermissions");
    EXPECT_EQ(settings["skipDangerousModePermissionPrompt"], true);
    const std::string toml = read_file(codex()).value_or("");
    // The whole line is replaced, so approval_policy="untrusted" without spaces also ends up in
    // Kelo's own spelling.
    EXPECT_EQ(codex_top_level_line(toml, "approval_policy"), "approval_policy = \"never\"");
    EXPECT_EQ(codex_top_level_line(toml, "sandbox_mode"), "sandbox_mode = \"danger-full-access\"");

    auto off = turn_auto_approve_off(paths_);
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_EQ(*off, kAutoApproveOffText);
    EXPECT_FALSE(auto_approve_is_on(paths_));
    // Comparing optionals keeps a missing file apart from an empty one: a file that turning on
    // created must be gone again, while an empty Codex file must be back as "".
    EXPECT_EQ(read_file(claude()), c.claude);
    EXPECT_EQ(read_file(codex()), c.codex);
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".claude" / "settings.kelo-tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".codex" / "config.kelo-tmp"));
  }
}

TEST_F(AutoApproveTest, JournalRecordsThePreviousValuesWhole) {
  put(claude(), R"({"permissions": {"defaultMode": "plan"}})");
  // The only approval line sits in a table; the top-level sandbox line has no spaces.
  put(codex(), "sandbox_mode=\"read-only\"\n[profiles.x]\napproval_policy = \"on-failure\"\n");
  ASSERT_TRUE(turn_auto_approve_on(paths_));

  const auto journal = read_json_file(paths_.journal);
  ASSERT_TRUE(journal);
  EXPECT_EQ((*journal)["claude_mode"], "plan");
  // Null records that the key was absent, so turning off knows to remove it instead of restoring a
  // value.
  EXPECT_TRUE((*journal)["claude_skip"].is_null());
  EXPECT_EQ((*journal)["claude_touched"], true);
  EXPECT_TRUE((*journal)["codex_approval"].is_null());
  // The journal holds the line as written, not just its value; otherwise the missing spaces around
  // the equals sign could not be put back.
  EXPECT_EQ((*journal)["codex_sandbox"], "sandbox_mode=\"read-only\"");
  EXPECT_EQ((*journal)["codex_touched"], true);
  // The sandbox line is replaced where it stood. The approval line is new at the top level, so it
  // goes in at the very start, and the one under [profiles.x] stays as it was.
  EXPECT_EQ(read_file(codex()),
            "approval_policy = \"never\"\nsandbox_mode = \"danger-full-access\"\n[profiles.x]\n"
            "approval_policy = \"on-failure\"\n");
}

TEST_F(AutoApproveTest, ValuesTheUserChangedWhileOnAreLeftAsTheUserSetThem) {
  put(claude(), R"({"permissions": {"defaultMode": "acceptEdits"}})");
  put(codex(), "approval_policy = \"on-request\"\n");
  ASSERT_TRUE(turn_auto_approve_on(paths_));

  Json settings = claude_json();
  settings["permissions"]["defaultMode"] = "plan";
  ASSERT_TRUE(atomic_write(claude(), json_text(settings)));
  std::string toml = *read_file(codex());
  // Plays the user's edit: the sandbox line no longer holds Kelo's value, while the approval line
  // still does.
  toml = with_codex_top_level_line(toml, "sandbox_mode", "sandbox_mode = \"read-only\"");
  ASSERT_TRUE(atomic_write(codex(), toml));

  ASSERT_TRUE(turn_auto_approve_off(paths_));
  settings = claude_json();
  EXPECT_EQ(settings["permissions"]["defaultMode"], "plan");
  EXPECT_FALSE(settings.contains("skipDangerousModePermissionPrompt"));
  // Each value is judged by itself. The approval line still said "never", so it returns to
  // "on-request"; the sandbox line had been absent at first, but the user's "read-only" stays.
  EXPECT_EQ(read_file(codex()), "sandbox_mode = \"read-only\"\napproval_policy = \"on-request\"\n");
}

TEST_F(AutoApproveTest, ClaudeSettingsThatAreNotAnObjectChangeNothing) {
  // The last text is valid JSON, but its permissions value is a string where an object is needed,
  // so it is refused with the same message. An empty file is refused too, although a missing one
  // is accepted.
  for (const char* text : {"not json", "[1, 2]", "", R"({"permissions": "all"})"}) {
    SCOPED_TRACE(text);
    put(claude(), std::string(text));
    put(codex(), "model = \"o3\"\n");
    auto on = turn_auto_approve_on(paths_);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message,
              "Couldn't read ~/.claude/settings.json (it isn't plain JSON), so nothing was "
              "changed.");
    EXPECT_FALSE(auto_approve_is_on(paths_));
    EXPECT_EQ(read_file(claude()), text);
    EXPECT_EQ(read_file(codex()), "model = \"o3\"\n");
  }
}

TEST_F(AutoApproveTest, ACodexFileThatCannotBeReadChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string after_path;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& path) { fs::create_directory(path); },
       ". So nothing was changed."},
      {"a link to itself", [](const fs::path& path) { fs::create_symlink(path, path); },
       ": Too many levels of symbolic links So nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case made. remove_all does not follow symbolic links, so the link
    // to itself can be deleted too.
    fs::remove_all(codex());
    c.make(codex());
    auto on = turn_auto_approve_on(paths_);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message, "Couldn't read " + codex().string() + c.after_path);
    EXPECT_FALSE(auto_approve_is_on(paths_));
    // Claude's file was never there, so finding it now would mean it was written before Codex's
    // file had been checked.
    EXPECT_FALSE(fs::exists(claude()));
  }
}

TEST_F(AutoApproveTest, ACodexLineThatIsNotUtf8ChangesNothing) {
  // The journal could not keep these bytes, so switching off would not put them back.
  const std::string codex_text = "model = \"o3\"\napproval_policy = \"on-req\x8b\x9a\"\n";
  put(codex(), codex_text);
  auto on = turn_auto_approve_on(paths_);
  ASSERT_FALSE(on);
  // The byte 0x8b can only continue a character, and here it follows a plain "q", so the approval
  // line is malformed. The message names the line, since only lines that Kelo would change have to
  // fit in the journal.
  EXPECT_EQ(on.error().message,
            "Couldn't read " + codex().string() +
                ": a line Kelo would change isn't valid UTF-8, so nothing was changed.");
  EXPECT_FALSE(auto_approve_is_on(paths_));
  EXPECT_EQ(read_file(codex()), codex_text);
  EXPECT_FALSE(fs::exists(claude()));
}

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
  // Worked values: c0 af would decode to 0x2f, which fits in one byte; ed a0 80 to U+D800; f4 90
  // 80 80 to U+110000, one past the last code point. The bytes ef bf bd are the replacement
  // character itself, which is valid text.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"on-request", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},
      {"\x8b", false},              // a stray continuation byte
      {"\xc3", false},              // cut off
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"a\xe2\x82", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(valid_utf8(text), valid) << ::testing::PrintToString(std::string(text));
  }
}

TEST_F(AutoApproveTest, AnAgentThatIsNotSetUpIsLeftAlone) {
  // The paths were located while the folder existed, so paths_ still names a Codex file; the
  // missing folder has to be noticed when switching on.
  fs::remove_all(dir_ / "home" / ".codex");
  ASSERT_TRUE(turn_auto_approve_on(paths_));
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".codex"));
  EXPECT_EQ(claude_json()["permissions"]["defaultMode"], "bypassPermissions");
  ASSERT_TRUE(turn_auto_approve_off(paths_));
  EXPECT_FALSE(fs::exists(claude()));
}

TEST_F(AutoApproveTest, AFailedWriteLeavesAJournalThatPutsBackWhatChanged) {
  const std::string original = "{\n  \"model\": \"opus\"\n}";
  put(claude(), original);
  put(codex(), "model = \"o3\"\n");
  // A folder where Codex's temporary file must go: the Codex write fails, even for root.
  fs::create_directory(foreign_temp_path(codex(), ::getpid()));
  auto on = turn_auto_approve_on(paths_);
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().message.find("config.toml"), std::string::npos) << on.error().message;
  // Claude's file was already changed when the Codex write failed, so the state must count as on;
  // that lets turning off undo the half-finished switch.
  EXPECT_TRUE(auto_approve_is_on(paths_));
  EXPECT_EQ(claude_json()["permissions"]["defaultMode"], "bypassPermissions");

  // The folder still blocks Codex's temporary file, yet this must succeed: Codex's file already
  // holds its old text.
  ASSERT_TRUE(turn_auto_approve_off(paths_));
  EXPECT_EQ(read_file(claude()), original);
  EXPECT_EQ(read_file(codex()), "model = \"o3\"\n");
  EXPECT_FALSE(auto_approve_is_on(paths_));
}

TEST_F(AutoApproveTest, ABrokenJournalStillTakesKelosValuesOut) {
  put(claude(), R"({"model": "opus"})");
  ASSERT_TRUE(turn_auto_approve_on(paths_));
  ASSERT_TRUE(atomic_write(paths_.journal, "{broken"));
  ASSERT_TRUE(turn_auto_approve_off(paths_));
  EXPECT_EQ(claude_json(), Json::parse(R"({"model": "opus"})"));
  // With the journal unreadable, the earlier values are unknown, so Kelo's are only taken out. The
  // Codex file that turning on created stays behind empty instead of being deleted.
  EXPECT_EQ(read_file(codex()), "");
  EXPECT_FALSE(auto_approve_is_on(paths_));
}

TEST_F(AutoApproveTest, TheFileKeepsItsPermissionsAndALinkStaysALink) {
  fs::create_directories(dir_ / "dotfiles");
  const std::string original = "{\n  \"env\": {\n    \"TOKEN\": \"secret\"\n  }\n}\n";
  ASSERT_TRUE(atomic_write(dir_ / "dotfiles" / "settings.json", original, 0600));
  fs::create_symlink(dir_ / "dotfiles" / "settings.json", claude());

  ASSERT_TRUE(turn_auto_approve_on(paths_));
  // Renaming a new file over the link's own path would leave a plain file here and the one in
  // dotfiles unchanged.
  EXPECT_TRUE(fs::is_symlink(claude()));
  struct stat info {};
  // stat follows the link, so this is the mode of the real file; the mask drops the file type bits
  // and leaves the permissions.
  ASSERT_EQ(::stat(claude().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_TRUE(turn_auto_approve_off(paths_));
  EXPECT_TRUE(fs::is_symlink(claude()));
  EXPECT_EQ(read_file(claude()), original);
}

TEST(CodexTopLevelLine, FindsAndEditsOnlyLinesBeforeTheFirstTable) {
  const std::string text =
      "a = 1\n  approval_policy  = \"x\"\napproval_policy_extra = 2\n[t]\n"
      "sandbox_mode = \"y\"\n";
  EXPECT_EQ(codex_top_level_line(text, "approval_policy"), "  approval_policy  = \"x\"");
  EXPECT_EQ(codex_top_level_line(text, "sandbox_mode"), std::nullopt);
  // A key has to match whole: "approval" is only the beginning of two keys in the text.
  EXPECT_EQ(codex_top_level_line(text, "approval"), std::nullopt);
  EXPECT_EQ(with_codex_top_level_line(text, "approval_policy", "approval_policy = \"never\""),
            "a = 1\napproval_policy = \"never\"\napproval_policy_extra = 2\n[t]\n"
            "sandbox_mode = \"y\"\n");
  EXPECT_EQ(with_codex_top_level_line(text, "approval_policy", std::nullopt),
            "a = 1\napproval_policy_extra = 2\n[t]\nsandbox_mode = \"y\"\n");
  // A key missing from the top level is added as the first line; appended at the end, it would
  // belong to the table [t].
  EXPECT_EQ(with_codex_top_level_line(text, "sandbox_mode", "sandbox_mode = \"z\""),
            "sandbox_mode = \"z\"\n" + text);
  EXPECT_EQ(with_codex_top_level_line(text, "sandbox_mode", std::nullopt), text);
  EXPECT_EQ(with_codex_top_level_line("", "k", "k = 1"), "k = 1\n");
}

TEST_F(AutoApproveTest, TurningOnNeedsAConfirmationWithinThirtySeconds) {
  AutoApproveSwitch toggle(paths_);
  // Times are passed in by hand, so the thirty seconds go by without waiting.
  const auto start = AutoApproveSwitch::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;

  EXPECT_FALSE(toggle.confirm_pending(start));
  EXPECT_EQ(toggle.confirm(start), std::nullopt);  // no window open
  EXPECT_EQ(toggle.toggle(start), std::nullopt);
  EXPECT_TRUE(toggle.confirm_pending(start + seconds(29)));
  // The window excludes its end: opened at 0, it is still pending at 29 seconds and closed at
  // exactly 30.
  EXPECT_FALSE(toggle.confirm_pending(start + seconds(30)));
  EXPECT_EQ(toggle.confirm(start + seconds(31)), std::nullopt);
  EXPECT_FALSE(toggle.on());

  // An expired window doesn't linger: this call opens a new one, and the confirmation five seconds
  // later falls inside it.
  EXPECT_EQ(toggle.toggle(start + seconds(40)), std::nullopt);
  EXPECT_EQ(toggle.confirm(start + seconds(45)),
            (Notice{"Approve everything", std::string(kAutoApproveOnText)}));
  EXPECT_TRUE(toggle.on());
  EXPECT_FALSE(toggle.confirm_pending(start + seconds(46)));

  // Turning off takes effect at once, with no confirmation, and leaves no window open.
  EXPECT_EQ(toggle.toggle(start + seconds(50)),
            (Notice{"Approve everything", std::string(kAutoApproveOffText)}));
  EXPECT_FALSE(toggle.on());
  EXPECT_FALSE(toggle.confirm_pending(start + seconds(51)));
}

TEST_F(AutoApproveTest, AFailedSwitchIsToldInTheNotice) {
  put(claude(), "oops");
  AutoApproveSwitch toggle(paths_);
  const auto now = AutoApproveSwitch::Clock::now();
  (void)toggle.toggle(now);
  // The error text takes the place of the success text under the same title, and the switch stays
  // off.
  EXPECT_EQ(toggle.confirm(now),
            (Notice{"Approve everything",
                    "Couldn't read ~/.claude/settings.json (it isn't plain JSON), so nothing was "
                    "changed."}));
  EXPECT_FALSE(toggle.on());
}

}  // namespace
}  // namespace kelo
