/*
 * Checks how settings are loaded from config.json, held against the guard copy in safety.json,
 * reloaded after an outside edit and saved again on commit. A SettingsStore remembers what it last
 * saw of the config file, so the reload tests keep one store from load through save to
 * reload_check. The caller holds the running settings and passes them in. Each test works in its
 * own temporary folder, and commits report their follow-ups to a RecordingEffects object. Time is
 * handed in as a number, so file names and decisions can be compared exactly.
 */
#include "core/settings_store.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/kelo_folder.h"
#include "temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
// Also shows up in file names: a broken config found at this time is copied to
// config.broken-1700000000.json.
constexpr std::uint64_t kNow = 1'700'000'000;

void write(const fs::path& path, std::string_view text) {
  // ASSERT_TRUE returns from this helper alone. The calling test is marked as failed but runs on.
  ASSERT_TRUE(atomic_write(path, text));
}

/// Moves the modification time of `path` away from anything Kelo recorded: two writes within
/// one kernel clock tick can share a time stamp, which a person editing by hand never hits.
void touch_later(const fs::path& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

Json file_json(const fs::path& path) {
  // When nothing could be read, a default Json comes back, so the comparison in the test fails
  // with a message instead of the code reaching into an empty optional.
  return read_json_file(path).value_or(Json());
}

// Takes the place of the real follow-ups of a commit and notes each call. The counters and lists
// keep growing if one object is used for several commits, so a test that counts calls per commit
// needs a new object for each.
class RecordingEffects : public SettingsEffects {
 public:
  void set_login_item(bool on) override { login_items.push_back(on); }
  bool awake_with_lid_shut() override { return awake_lid_shut; }
  void reapply_lid_closed_savings() override { ++reapplied; }
  void decide(std::uint64_t now) override { decisions.push_back(now); }

  // The answer given to the store when it asks; set it before the commit.
  bool awake_lid_shut = false;
  std::vector<bool> login_items;
  int reapplied = 0;
  std::vector<std::uint64_t> decisions;
};

TEST(SettingsLoad, MissingFolderIsCreatedPrivateWithDefaults) {
  testing::TempDir home;
  // Neither deep nor config exists yet, so kelo_folder has to create the parents as well as its
  // own folder.
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "deep/config").c_str());
  const fs::path folder = kelo_folder();
  EXPECT_EQ(folder, home.path() / "deep/config/kelo");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. What is left must be 0700, access
  // for the owner and nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  SettingsStore store(folder);
  LoadedSettings loaded = store.load(kNow);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(loaded.notices.empty());
  EXPECT_EQ(file_json(folder / "config.json"), settings_to_json(Settings{}));
  // The first load writes the guard file too, with the default values of heat guard on and floor
  // 15. Later loads have something to compare with from then on.
  EXPECT_EQ(file_json(folder / "safety.json"), safety_to_json(Safety{true, 15}));
}

TEST(SettingsLoad, ABrokenFileIsCopiedAsideAndReplacedByDefaults) {
  // Three ways to be broken: valid JSON of the wrong shape, text that is cut off, and a number too
  // large for a double, whose limit is about 1.8e308. All three lead to the same notice and the
  // same copy.
  for (std::string_view broken : {"[]", "{\"mode\": ", "{\"quietMinutes\": 1e400}"}) {
    testing::TempDir folder;
    write(folder / "config.json", broken);
    LoadedSettings loaded = SettingsStore(folder.path()).load(kNow);
    EXPECT_EQ(loaded.settings, Settings{});
    ASSERT_EQ(loaded.notices.size(), 1u) << broken;
    EXPECT_EQ(loaded.notices[0], (Notice{"Settings file couldn't be read",
                                         "Kelo is using its defaults. Your file was saved as "
                                         "config.broken-1700000000.json"}));
    // The copy holds the text exactly as it was, so nothing the person typed is lost when defaults
    // take its place.
    EXPECT_EQ(read_file(folder / "config.broken-1700000000.json"), broken);
    EXPECT_EQ(file_json(folder / "config.json"), settings_to_json(Settings{}));
  }
}

TEST(SettingsLoad, AGoodFileIsKeptAsWritten) {
  testing::TempDir folder;
  const std::string text = R"({"quietMinutes": 0, "unknownKey": 1})";
  write(folder / "config.json", text);
  LoadedSettings loaded = SettingsStore(folder.path()).load(kNow);
  // The 0 in the file is raised to 1, the lowest value allowed, but in memory only. The file keeps
  // its 0 and its unknown key, since a readable file is not rewritten just to tidy it.
  EXPECT_EQ(loaded.settings.quiet_minutes, 1u);
  EXPECT_TRUE(loaded.notices.empty());
  EXPECT_EQ(read_file(folder / "config.json"), text);
}

TEST(SettingsLoad, AnUnreadableFileGivesDefaultsAndIsLeftAlone) {
  testing::TempDir folder;
  // A folder in the file's place cannot be read as a file by any user, while permission bits would
  // not stop a test run as root. Unlike broken text, this gives no notice and no copy.
  fs::create_directory(folder / "config.json");
  LoadedSettings loaded = SettingsStore(folder.path()).load(kNow);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(loaded.notices.empty());
  EXPECT_TRUE(fs::is_directory(folder / "config.json"));
}

TEST(SettingsLoad, SavingIntoAMissingFolderFailsQuietly) {
  testing::TempDir folder;
  // The store does not create its own folder; that is the work of kelo_folder. Load and commit
  // both have nowhere to write here.
  SettingsStore store(folder / "gone");
  LoadedSettings loaded = store.load(kNow);
  EXPECT_EQ(loaded.settings, Settings{});
  Settings changed = loaded.settings;
  changed.quiet_minutes = 9;
  RecordingEffects effects;
  store.commit(loaded.settings, changed, effects, kNow);
  // The commit goes on to its decision even though the save failed, so the change still takes
  // effect in the running program.
  EXPECT_EQ(effects.decisions.size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "gone"));
}

// One load with both files already present: config is the file a person may edit, safety is the
// guard it is held against. heat_guard and floor are the values expected in the loaded settings.
struct ReconcileCase {
  const char* name;
  const char* config;
  const char* safety;
  bool heat_guard;
  std::uint32_t floor;
  const char* notice_body;  // nullptr: no notice
  // Compared only in rows without a notice. Rows with one require the guard file's text to be
  // unchanged, even where the loaded heat guard is on and the guard file says off, as in the
  // second row.
  Safety safety_after;
};

TEST(SettingsLoad, SafetyReconcile) {
  // The stricter side wins for each setting by itself: a config floor of 5 against a guard of 20
  // loads as 20 with a notice, while 40 against 10 loads as 40 without one and raises the guard. A
  // setting left out of the config counts with its default. A guard that cannot be used holds
  // nothing back, so the config's floor of 3 stands and is written into a new guard.
  const ReconcileCase cases[] = {
      {"heat guard turned off by hand",
       R"({"heatGuard": false})",
       R"({"heat_guard": true, "battery_floor": 15})",
       true,
       15,
       "Safety settings can only be loosened from the Kelo menu: the heat guard stays on.",
       {true, 15}},
      {"floor lowered by hand",
       R"({"batteryFloor": 5})",
       R"({"heat_guard": false, "battery_floor": 20})",
       true,
       20,
       "Safety settings can only be loosened from the Kelo menu: the battery limit stays at 20%.",
       {false, 20}},
      {"both",
       R"({"heatGuard": false, "batteryFloor": 0})",
       R"({"heat_guard": true, "battery_floor": 30})",
       true,
       30,
       "Safety settings can only be loosened from the Kelo menu: the heat guard stays on and "
       "the battery limit stays at 30%.",
       {true, 30}},
      {"stricter file tightens the guard",
       R"({"heatGuard": true, "batteryFloor": 40})",
       R"({"heat_guard": false, "battery_floor": 10})",
       true,
       40,
       nullptr,
       {true, 40}},
      {"loosened in the menu sticks",
       R"({"heatGuard": false, "batteryFloor": 10})",
       R"({"heat_guard": false, "battery_floor": 10})",
       false,
       10,
       nullptr,
       {false, 10}},
      {"broken guard is rewritten",
       R"({"heatGuard": false, "batteryFloor": 3})",
       R"({"heat_guard": true, "heat_guard": true, "battery_floor": 90})",
       false,
       3,
       nullptr,
       {false, 3}},
      {"guard of the wrong shape",
       R"({"batteryFloor": 3})",
       R"({"heat_guard": 1})",
       true,
       3,
       nullptr,
       {true, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    write(folder / "config.json", c.config);
    write(folder / "safety.json", c.safety);
    LoadedSettings loaded = SettingsStore(folder.path()).load(kNow);
    EXPECT_EQ(loaded.settings.heat_guard, c.heat_guard);
    EXPECT_EQ(loaded.settings.battery_floor, c.floor);
    if (c.notice_body != nullptr) {
      ASSERT_EQ(loaded.notices.size(), 1u);
      // One notice covers both settings, so the row that loosens both expects a single joined
      // sentence.
      EXPECT_EQ(loaded.notices[0], (Notice{"Settings file change ignored", c.notice_body}));
      // The raised values are written back; the guard itself stays as it was.
      EXPECT_EQ(parse_settings(read_file(folder / "config.json").value_or("")), loaded.settings);
      EXPECT_EQ(read_file(folder / "safety.json"), c.safety);
    } else {
      EXPECT_TRUE(loaded.notices.empty());
      EXPECT_EQ(safety_from_json(file_json(folder / "safety.json")), c.safety_after);
    }
  }
}

TEST(SettingsLoad, AConfigFileThatCannotBeReadIsNeverWrittenOver) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. It returns void,
    // which ASSERT_EQ needs in the function it is used in.
    void (*make)(const fs::path& config);
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }},
      {"a link to a file that is gone",
       [](const fs::path& config) { fs::create_symlink(config.parent_path() / "gone", config); }},
      {"a folder", [](const fs::path& config) { fs::create_directory(config); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    const fs::path config = folder / "config.json";
    c.make(config);
    // symlink_status looks at the link itself. Plain status would follow the dangling link and
    // report that nothing is there, hiding whether the link survived.
    const auto kind = fs::symlink_status(config).type();
    // A stricter guard than the defaults: the safety reconcile raises the floor and saves.
    write(folder / "safety.json", R"({"heat_guard": true, "battery_floor": 40})");
    SettingsStore store(folder.path());
    // First attempt to write: the floor goes from the default 15 to the guard's 40, which would
    // normally be saved to the config. Opening a FIFO that has no writer blocks by default, so a
    // load that waited for one would hang at this point.
    LoadedSettings loaded = store.load(kNow);
    EXPECT_EQ(loaded.settings.battery_floor, 40u);
    Settings after = loaded.settings;
    after.quiet_minutes = 9;
    RecordingEffects effects;
    // Second attempt, now through an ordinary change. The object at the config path must outlast
    // both.
    store.commit(loaded.settings, after, effects, kNow);
    EXPECT_EQ(fs::symlink_status(config).type(), kind) << "the file was replaced";
  }
}

TEST(SettingsReload, ABrokenEditIsCopiedAsideWithANoticeBeforeTheNextSave) {
  const std::string broken = "{\"quietMinutes\": 42,";
  // Named after the time the broken edit is found, ten seconds after the load, not after the load
  // itself.
  const std::string copy = fmt::format("config.broken-{}.json", kNow + 10);
  const Notice notice{"Settings file couldn't be read",
                      "Kelo kept its current settings. Your file was saved as " + copy};
  // Found by the reload check, or written over by a change made before that check came.
  for (const bool reload_first : {true, false}) {
    SCOPED_TRACE(reload_first ? "reload check first" : "change first");
    testing::TempDir folder;
    SettingsStore store(folder.path());
    Settings running = store.load(kNow).settings;
    write(folder / "config.json", broken);
    touch_later(folder / "config.json");
    if (reload_first) {
      // An empty result tells the caller to keep its running settings.
      EXPECT_FALSE(store.reload_check(running, kNow + 10));
    }
    Settings after = running;
    after.quiet_minutes = 7;
    RecordingEffects effects;
    // The commit is about to replace the file, so the unread edit has to be copied aside first or
    // it would be gone. If the reload check already made the copy, the commit must not add a
    // second notice.
    store.commit(running, after, effects, kNow + 10);

    EXPECT_EQ(read_file(folder / copy), broken);
    // Taking the notices also empties the list, which is why the check at the end of the loop sees
    // only what came later.
    EXPECT_EQ(store.take_notices(), std::vector<Notice>{notice});
    EXPECT_EQ(file_json(folder / "config.json")["quietMinutes"], 7);
    EXPECT_FALSE(store.reload_check(after, kNow + 12));
    EXPECT_TRUE(store.take_notices().empty()) << "one broken edit, one notice";
  }
}

TEST(SettingsLoad, AGuardFileThatCannotBeReadOrWrittenIsNoObstacle) {
  testing::TempDir folder;
  write(folder / "config.json", R"({"heatGuard": false, "batteryFloor": 3})");
  // A folder here can be neither read as a guard nor replaced by one. With no guard to compare,
  // the loose values in the config are accepted and the load still finishes.
  fs::create_directory(folder / "safety.json");
  LoadedSettings loaded = SettingsStore(folder.path()).load(kNow);
  EXPECT_FALSE(loaded.settings.heat_guard);
  EXPECT_EQ(loaded.settings.battery_floor, 3u);
  EXPECT_TRUE(loaded.notices.empty());
  EXPECT_TRUE(fs::is_directory(folder / "safety.json"));
}

TEST(SettingsReload, KeloOwnWritesNeverReload) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings running = store.load(kNow).settings;
  EXPECT_FALSE(store.reload_check(running, kNow));
  Settings first = running;
  first.quiet_minutes = 7;
  // Two saves in a row without a check between them: the store has to recognise the state left by
  // the latest one. `running` is left old on purpose, as a check that merely compared contents
  // would report an edit.
  store.save(first);
  Settings second = first;
  second.quiet_minutes = 8;
  store.save(second);
  // The file now differs from `running`, but both writes were Kelo's own.
  EXPECT_FALSE(store.reload_check(running, kNow));
  EXPECT_FALSE(store.reload_check(running, kNow));
}

TEST(SettingsReload, AnOutsideEditReplacesTheRunningSettingsOnce) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings running = store.load(kNow).settings;
  // The file's word for this preset is "speed", while the schema and commands say "full_speed".
  write(folder / "config.json", R"({"quietMinutes": 42, "preset": "speed"})");
  touch_later(folder / "config.json");
  auto reloaded = store.reload_check(running, kNow);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->settings.quiet_minutes, 42u);
  EXPECT_EQ(reloaded->settings.preset, Preset::full_speed);
  // Set although the edit names no app rule: quiet minutes and preset changed here. An edit of
  // notifyDone alone leaves it false, as the next test shows.
  EXPECT_TRUE(reloaded->app_rules_changed);
  EXPECT_FALSE(reloaded->notice);
  // The edit counts as seen after one report, so the caller gets it once.
  EXPECT_FALSE(store.reload_check(reloaded->settings, kNow));
}

TEST(SettingsReload, AnEditThatChangesNothingOrOnlyOtherKeys) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings running = store.load(kNow).settings;
  // Same settings, other spelling: nothing to do.
  write(folder / "config.json", R"({"mode": "auto", "unknown": true})");
  touch_later(folder / "config.json");
  EXPECT_FALSE(store.reload_check(running, kNow));
  write(folder / "config.json", R"({"notifyDone": false})");
  // Ten seconds, not touch_later's five: the earlier edit was already moved five ahead, and
  // another five on a write made moments later could give the same time stamp.
  fs::last_write_time(folder / "config.json",
                      fs::last_write_time(folder / "config.json") + std::chrono::seconds(10));
  auto reloaded = store.reload_check(running, kNow);
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->app_rules_changed);
}

TEST(SettingsReload, ABrokenEditIsIgnoredUntilTheFileChangesAgain) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings running = store.load(kNow).settings;
  write(folder / "config.json", "{\"quietMinutes\": 42,");
  touch_later(folder / "config.json");
  EXPECT_FALSE(store.reload_check(running, kNow));
  // Here the broken text stays in place, where load would have put defaults over it. The person
  // can finish the edit, and the running settings hold until then.
  EXPECT_EQ(read_file(folder / "config.json"), "{\"quietMinutes\": 42,");
  write(folder / "config.json", "{\"quietMinutes\": 42}");
  fs::last_write_time(folder / "config.json",
                      fs::last_write_time(folder / "config.json") + std::chrono::seconds(10));
  auto reloaded = store.reload_check(running, kNow);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->settings.quiet_minutes, 42u);
  // A file that disappears is no edit either.
  fs::remove(folder / "config.json");
  EXPECT_FALSE(store.reload_check(reloaded->settings, kNow));
}

TEST(SettingsReload, TurningTheHeatGuardOffByHandIsUndone) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings running = store.load(kNow).settings;
  ASSERT_TRUE(running.heat_guard);
  write(folder / "config.json", R"({"heatGuard": false, "quietMinutes": 9})");
  touch_later(folder / "config.json");
  // The reload is held against the guard just as a load is. The first load stored the guard as on,
  // so that part of the edit is undone, while quietMinutes from the same edit is taken over.
  auto reloaded = store.reload_check(running, kNow);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->settings.heat_guard);
  EXPECT_EQ(reloaded->settings.quiet_minutes, 9u);
  EXPECT_EQ(reloaded->notice,
            (Notice{"Settings file change ignored",
                    "Safety settings can only be loosened from the Kelo menu: the heat guard "
                    "stays on."}));
  // The correction is written back, so the file shows what is really in force.
  EXPECT_EQ(file_json(folder / "config.json")["heatGuard"], true);
  // Kelo's own rewrite of the file is not taken for another edit.
  EXPECT_FALSE(store.reload_check(reloaded->settings, kNow));
}

TEST(SettingsCommit, NothingDifferentDoesNothing) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings before;
  Settings after;
  RecordingEffects effects;
  store.commit(before, after, effects, kNow);
  EXPECT_TRUE(effects.decisions.empty());
  // No load came before, so a config file could only have been made by the commit.
  EXPECT_FALSE(fs::exists(folder / "config.json"));
}

TEST(SettingsCommit, LeavingAlwaysClearsItsEnd) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings before;
  before.mode = Mode::always;
  before.always_until = kNow + 600;
  before.mode_before_always = Mode::off;
  // Copies the end time and the earlier mode along with the rest. Only the mode is changed next,
  // so clearing the other two is left to the commit.
  Settings after = before;
  after.mode = Mode::auto_;
  RecordingEffects effects;
  store.commit(before, after, effects, kNow);
  // The commit changes `after` itself, so the caller's settings and the saved file agree.
  EXPECT_EQ(after.always_until, std::nullopt);
  EXPECT_EQ(after.mode_before_always, std::nullopt);
  EXPECT_EQ(parse_settings(read_file(folder / "config.json").value_or("")), after);
  EXPECT_EQ(effects.decisions, std::vector<std::uint64_t>{kNow});
  // Neither safety setting changed, so the guard file is not written.
  EXPECT_FALSE(fs::exists(folder / "safety.json"));

  // Another change while always keeps them.
  Settings always = before;
  Settings changed = before;
  changed.quiet_minutes = 9;
  // Both sides are in mode always here, so the end time, ten minutes after kNow, must stay.
  store.commit(always, changed, effects, kNow);
  EXPECT_EQ(changed.always_until, kNow + 600);
}

TEST(SettingsCommit, FollowUpsOnlyForWhatChanged) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  const Settings before;

  Settings after = before;
  after.battery_floor = 5;
  after.open_at_login = true;
  RecordingEffects effects;
  effects.awake_lid_shut = true;
  store.commit(before, after, effects, kNow);
  // A commit may loosen: the floor goes from 15 to 5 and the guard follows. Without that, the next
  // load would raise the floor back to 15.
  EXPECT_EQ(safety_from_json(file_json(folder / "safety.json")), (Safety{true, 5}));
  EXPECT_EQ(effects.login_items, std::vector<bool>{true});
  // The laptop counts as awake with its lid shut, yet neither the floor nor the login item calls
  // for the savings to be applied again.
  EXPECT_EQ(effects.reapplied, 0);

  // The unary plus turns each lambda into a function pointer of one shared type. As bare lambdas
  // they would have three different types and could not form one list.
  for (auto change : {+[](Settings& s) { s.preset = Preset::full_speed; },
                      +[](Settings& s) { s.app_rules["zoom"] = AppRule::pause; },
                      +[](Settings& s) { s.low_power_while_closed = false; }}) {
    for (bool awake_lid_shut : {false, true}) {
      Settings changed = before;
      change(changed);
      RecordingEffects follow;
      follow.awake_lid_shut = awake_lid_shut;
      // Each round compares with the same `before`, although the file still holds the last round's
      // change. What counts is the difference between the two settings passed in.
      store.commit(before, changed, follow, kNow + 1);
      // The savings are applied again only if they matter right now, awake with the lid shut. The
      // decision comes either way.
      EXPECT_EQ(follow.reapplied, awake_lid_shut ? 1 : 0);
      EXPECT_EQ(follow.decisions, std::vector<std::uint64_t>{kNow + 1});
      EXPECT_TRUE(follow.login_items.empty());
    }
  }
}

TEST(SettingsCommit, ASaveIsNotTakenForAnOutsideEdit) {
  testing::TempDir folder;
  SettingsStore store(folder.path());
  Settings before = store.load(kNow).settings;
  Settings after = before;
  after.notify_done = false;
  RecordingEffects effects;
  store.commit(before, after, effects, kNow);
  // Asked with the old settings, which differ from the file. That difference alone must not count
  // as an edit when the store wrote the file itself.
  EXPECT_FALSE(store.reload_check(before, kNow));
}

}  // namespace
}  // namespace kelo
