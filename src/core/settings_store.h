#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/notice.h"
#include "core/settings.h"
#include "core/settings_file.h"

namespace kelo {

/// What a settings commit needs from the engine around it. Abstract so that the settings can be
/// committed without a running engine (and recorded in tests).
class SettingsEffects {
 public:
  virtual ~SettingsEffects() = default;

  /// Turns the start of `kelo-app` at login on or off.
  virtual void set_login_item(bool on) = 0;
  /// Whether Kelo holds the keep-awake lock while the lid is shut.
  virtual bool awake_with_lid_shut() = 0;
  /// Applies the lid-closed savings again under the current settings.
  virtual void reapply_lid_closed_savings() = 0;
  /// Runs the decision with the current time.
  virtual void decide(std::uint64_t now) = 0;
};

/// Settings as read at engine start, with the notices for the person (a broken file, a safety
/// setting loosened by hand).
struct LoadedSettings {
  Settings settings;
  std::vector<Notice> notices;
};

/// Settings that replaced the running ones after an outside edit of `config.json`.
struct ReloadedSettings {
  Settings settings;
  /// Set when the edit tried to loosen a safety setting and was undone.
  std::optional<Notice> notice;
  /// The preset or the per-app rules changed: with the lid shut while Kelo keeps the machine
  /// awake, the lid-closed savings must be applied again.
  bool app_rules_changed = false;
};

/// `config.json` and `safety.json` of one Kelo folder, and the bookkeeping that tells Kelo's own
/// writes from an outside edit. Used on the engine thread only. Failed writes are ignored: the
/// running settings stay as they are and the next save tries again.
class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config_file() const { return config_path(folder_); }

  /// Reads the settings at engine start: defaults when `config.json` is missing or unreadable;
  /// a file that is not a JSON object is copied to `config.broken-<now>.json`, replaced by the
  /// defaults and reported in a notice; a missing file is created; then the safety reconcile.
  LoadedSettings load(std::uint64_t now);

  /// Writes `config.json` and remembers its modification time as Kelo's own. Never writes over
  /// a `config.json` that exists but cannot be read (a FIFO, a folder, a dangling link, no read
  /// permission): it may hold what the person wrote.
  void save(const Settings& settings);
  /// Like `save`, for a change made while Kelo runs: a `config.json` edited from outside since
  /// Kelo last saw it that does not parse is first copied aside as at start, with its notice
  /// (see `take_notices`).
  void save(const Settings& settings, std::uint64_t now);
  /// Writes `safety.json` from the heat guard and battery floor of `settings`.
  void save_safety(const Settings& settings);

  /// Holds `settings` to `safety.json`: a heat guard turned off or a battery floor lowered
  /// behind Kelo's back is raised again, saved, and explained in the returned notice. A missing
  /// or broken `safety.json` is written from `settings`; one looser than `settings` is
  /// tightened to them.
  std::optional<Notice> reconcile_safety(Settings& settings);

  /// The periodic check for an outside edit of `config.json`. Absent when nothing needs to
  /// change: the file is unchanged since it was last seen (Kelo's own writes included), it is
  /// unreadable or broken (ignored until it changes again), or it holds the running settings.
  /// A broken edit is copied to `config.broken-<now>.json` first and its notice queued, so
  /// that the next save loses nothing the person wrote.
  std::optional<ReloadedSettings> reload_check(const Settings& running, std::uint64_t now);

  /// Notices queued since the last call: a broken `config.json` found while running.
  std::vector<Notice> take_notices() { return std::exchange(notices_, {}); }

  /// The epilogue of every change made through Kelo (menu, command, scheduled wake): given the
  /// settings before the change and after it, clears the end of always mode when the mode left
  /// always, saves what changed and lets the engine follow up through `effects`. Does nothing
  /// when nothing differs.
  void commit(const Settings& before, Settings& after, SettingsEffects& effects, std::uint64_t now);

 private:
  void remember_modification_time();
  /// Whether `config.json` may be written: it is missing, or it can be read.
  bool may_overwrite_config() const;
  /// Copies the text of a broken `config.json` to `config.broken-<now>.json` and returns the
  /// notice that says so; `kept` is the first sentence of its body.
  Notice copy_broken_config(std::string_view text, std::uint64_t now, std::string_view kept);

  std::filesystem::path folder_;
  /// Modification time of `config.json` as last seen, in nanoseconds.
  std::optional<std::int64_t> seen_modification_time_;
  std::vector<Notice> notices_;
};

}  // namespace kelo
