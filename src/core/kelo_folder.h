#pragma once

#include <filesystem>

namespace kelo {

/// The per-user folder that holds every Kelo file: `$XDG_CONFIG_HOME/kelo` when that variable
/// is an absolute path, else `<home>/.config/kelo` with the home folder of `home_folder()`
/// ("./.config/kelo" when there is none). Every lookup creates it with its parents and sets its
/// mode to 0700; failures are left to the file operations that follow, which report their own
/// errors.
std::filesystem::path kelo_folder();

/// The path alone, without creating anything (for readers that must not leave folders behind).
std::filesystem::path kelo_folder_path();

/// The names of the files and folders in the Kelo folder, each spelled only here.
inline constexpr const char* kConfigFile = "config.json";       ///< the user's settings
inline constexpr const char* kSafetyFile = "safety.json";       ///< the safety copy of limits
inline constexpr const char* kRuntimeFile = "runtime.json";     ///< holds and always-until
inline constexpr const char* kStatsFile = "stats.json";         ///< lid-closed history
inline constexpr const char* kLearnedFile = "learned.json";     ///< the learned energy model
inline constexpr const char* kTouchedJournal = "touched.json";  ///< apps slowed or paused
inline constexpr const char* kRestoreJournal = "restore.json";  ///< power settings to put back
inline constexpr const char* kAutoApproveJournal = "auto-approve.json";  ///< agent files changed
inline constexpr const char* kIconFile = "icon.png";                     ///< the app icon
inline constexpr const char* kAppLockFile = "app.lock";                  ///< one kelo-app at a time
inline constexpr const char* kHeartbeatFile = "alive";                   ///< kelo-app's heartbeat
inline constexpr const char* kHoldMarker = "hold";            ///< present while Kelo keeps it awake
inline constexpr const char* kInstalledMarker = "installed";  ///< the watchdog was installed
inline constexpr const char* kRequestsFolder = "requests";    ///< requests from `kelo`
inline constexpr const char* kRepliesFolder = "replies";      ///< kelo-app's replies
inline constexpr const char* kRemoteFile = "remote.json";     ///< phone control: key and relay
inline constexpr const char* kRemoteCursorFile = "remote-cursor";   ///< last relay message seen
inline constexpr const char* kRemoteSeenFile = "remote-seen.json";  ///< phone commands accepted
inline constexpr const char* kPhonePageFile = "phone.html";         ///< the pairing page

}  // namespace kelo
