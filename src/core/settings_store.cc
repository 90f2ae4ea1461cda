/*
 * Keeps the running settings and `config.json` in step, with `safety.json` as the limit a hand
 * edit cannot loosen. load runs at start, reload_check picks up outside edits, and commit writes
 * changes made through Kelo; the first two pass their result through reconcile_safety, while
 * commit rewrites `safety.json` itself. seen_modification_time_ ties them together: a file time
 * equal to it means there is nothing new to read. Text that does not parse is copied aside by
 * load, reload_check and the save that takes a time.
 */
#include "core/settings_store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/files.h"
#include "util/json.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

/// What Kelo does about a `config.json` found broken while it runs: the running settings stay.
constexpr std::string_view kKeptRunningSettings = "Kelo kept its current settings.";

}  // namespace

SettingsStore::SettingsStore(fs::path folder) : folder_(std::move(folder)) {}

LoadedSettings SettingsStore::load(std::uint64_t now) {
  LoadedSettings loaded;
  const fs::path file = config_file();
  // The time is taken before the read, so an edit made while reading is seen by the next
  // reload check rather than lost.
  seen_modification_time_ = modification_time_ns(file);
  if (auto text = read_file(file)) {
    if (auto parsed = parse_settings(*text)) {
      loaded.settings = std::move(*parsed);
    } else {
      // The copy has to come before the save, which replaces the broken text with the defaults.
      loaded.notices.push_back(copy_broken_config(*text, now, "Kelo is using its defaults."));
      save(loaded.settings);
    }
  }
  // An unreadable file that exists (a folder, no read permission) is left alone: it may hold
  // what the person wrote.
  std::error_code ignored;
  // symlink_status looks at the link itself, so a dangling link counts as existing and gets no
  // defaults written.
  if (!fs::exists(fs::symlink_status(file, ignored))) {
    save(loaded.settings);
  }
  // Runs last so that defaults are held to `safety.json` too, not only settings read from the
  // file.
  if (auto notice = reconcile_safety(loaded.settings)) {
    loaded.notices.push_back(std::move(*notice));
  }
  return loaded;
}

Notice SettingsStore::copy_broken_config(std::string_view text, std::uint64_t now,
                                         std::string_view kept) {
  const std::string copy_name = fmt::format("config.broken-{}.json", now);
  (void)atomic_write(folder_ / copy_name, text);
  return {"Settings file couldn't be read",
          fmt::format("{} Your file was saved as {}", kept, copy_name)};
}

bool SettingsStore::may_overwrite_config() const {
  struct stat info {};
  // lstat does not follow links: a dangling link is found here and then fails the read below, so
  // it is not written over. Only ENOENT counts as missing; any other error forbids the write.
  if (::lstat(config_file().c_str(), &info) != 0) {
    return errno == ENOENT;
  }
  return read_file(config_file()).has_value();
}

void SettingsStore::save(const Settings& settings) {
  if (!may_overwrite_config()) {
    return;
  }
  // Without the new time, reload_check would take Kelo's own write for an outside edit. After a
  // failed write the old time stays.
  if (write_json_file(config_file(), settings_to_json(settings))) {
    remember_modification_time();
  }
}

void SettingsStore::save(const Settings& settings, std::uint64_t now) {
  // An edit the reload check has not seen yet would otherwise be written over unread.
  const auto modified = modification_time_ns(config_file());
  if (modified && modified != seen_modification_time_) {
    if (auto text = read_file(config_file()); text && !parse_settings(*text)) {
      // Marks this text as handled, so reload_check does not copy and report it again if the save
      // below cannot write.
      seen_modification_time_ = modified;
      notices_.push_back(copy_broken_config(*text, now, kKeptRunningSettings));
    }
  }
  save(settings);
}

void SettingsStore::save_safety(const Settings& settings) {
  (void)write_json_file(safety_path(folder_), safety_to_json(safety_of(settings)));
}

void SettingsStore::remember_modification_time() {
  seen_modification_time_ = modification_time_ns(config_file());
}

std::optional<Notice> SettingsStore::reconcile_safety(Settings& settings) {
  // Only Kelo writes safety.json: a key given twice means the file is not ours.
  auto safety =
      read_json_file(safety_path(folder_), DuplicateKeys::reject).and_then(safety_from_json);
  // A missing file, bad JSON and a wrong shape all end here, and the settings at hand become the
  // guard.
  if (!safety) {
    save_safety(settings);
    return std::nullopt;
  }
  std::vector<std::string> kept;
  if (safety->heat_guard && !settings.heat_guard) {
    settings.heat_guard = true;
    kept.emplace_back("the heat guard stays on");
  }
  // With 30 in `safety.json` and 10 in `config.json`, the floor goes back to 30.
  if (settings.battery_floor < safety->battery_floor) {
    settings.battery_floor = safety->battery_floor;
    kept.push_back(fmt::format("the battery limit stays at {}%", safety->battery_floor));
  }
  if (!kept.empty()) {
    // The raised values must reach `config.json` too, or the loosened ones would stay on disk.
    save(settings);
    return Notice{"Settings file change ignored",
                  fmt::format("Safety settings can only be loosened from the Kelo menu: {}.",
                              fmt::join(kept, " and "))};
  }
  // Neither setting is looser at this point, so any difference means stricter. A floor of 40 over
  // a stored 15 is written as 40, and a later hand edit to 20 is then raised to 40.
  if ((settings.heat_guard && !safety->heat_guard) ||
      settings.battery_floor > safety->battery_floor) {
    save_safety(settings);
  }
  return std::nullopt;
}

std::optional<ReloadedSettings> SettingsStore::reload_check(const Settings& running,
                                                            std::uint64_t now) {
  const auto modified = modification_time_ns(config_file());
  if (!modified || modified == seen_modification_time_) {
    return std::nullopt;
  }
  // Remembered before reading: a broken file is then skipped until it changes again.
  seen_modification_time_ = modified;
  auto text = read_file(config_file());
  if (!text) {
    return std::nullopt;
  }
  auto parsed = parse_settings(*text);
  if (!parsed) {
    notices_.push_back(copy_broken_config(*text, now, kKeptRunningSettings));
    return std::nullopt;
  }
  // Text that differs only in layout parses to the same settings and needs no reload.
  if (*parsed == running) {
    return std::nullopt;
  }
  ReloadedSettings reloaded{std::move(*parsed), std::nullopt, false};
  reloaded.notice = reconcile_safety(reloaded.settings);
  reloaded.app_rules_changed = reloaded.settings.preset != running.preset ||
                               reloaded.settings.app_rules != running.app_rules;
  return reloaded;
}

void SettingsStore::commit(const Settings& before, Settings& after, SettingsEffects& effects,
                           std::uint64_t now) {
  if (before == after) {
    return;
  }
  // Cleared before the save, so the written file no longer holds these two values.
  if (after.mode != before.mode && after.mode != Mode::always) {
    after.always_until.reset();
    after.mode_before_always.reset();
  }
  save(after, now);
  // A loosening made through Kelo has to reach `safety.json` as well. If a floor lowered from 30
  // to 20 were saved only in `config.json`, the next reconcile would put it back to 30.
  if (after.heat_guard != before.heat_guard || after.battery_floor != before.battery_floor) {
    save_safety(after);
  }
  if (after.open_at_login != before.open_at_login) {
    effects.set_login_item(after.open_at_login);
  }
  const bool savings_changed = after.preset != before.preset ||
                               after.app_rules != before.app_rules ||
                               after.low_power_while_closed != before.low_power_while_closed;
  if (savings_changed && effects.awake_with_lid_shut()) {
    effects.reapply_lid_closed_savings();
  }
  // Comes last, after the login item and the savings have been dealt with.
  effects.decide(now);
}

}  // namespace kelo
