/*
 * Answers two questions about the user's desktop: which tool can switch the screen, and what KDE
 * does when the lid closes. The first is decided purely from the session values passed in. The
 * second reads KDE's configuration files, newer format first, through a small reader for grouped
 * key=value text.
 */
#include "platform/linux/desktop_settings.h"

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "platform/linux/sysfs_values.h"
#include "util/files.h"
#include "util/home.h"
#include "util/text.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

// A present key decides: its number, or no answer at all when it is not one.
std::optional<std::uint32_t> parse_action(std::string_view value) {
  return parse_unsigned<std::uint32_t>(value);
}

}  // namespace

bool desktop_is_kde(std::string_view current_desktop) {
  std::string upper(current_desktop);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return upper.find("KDE") != std::string::npos;
}

// The order decides. KDE and Mutter come first because their sessions may also be Wayland ones,
// which would otherwise get wlopm. Wayland comes before X because a Wayland session often has an X
// display too, through Xwayland.
ScreenSwitch screen_switch(const ScreenSession& session) {
  if (desktop_is_kde(session.current_desktop)) {
    return ScreenSwitch::kscreen_doctor;
  }
  if (session.mutter) {
    return ScreenSwitch::mutter;
  }
  if (session.session_type == "wayland" || session.wayland_display) {
    return ScreenSwitch::wlopm;
  }
  if (session.x_display) {
    return ScreenSwitch::xset;
  }
  return ScreenSwitch::none;
}

std::optional<std::string> config_group_value(std::string_view text, std::string_view header,
                                              std::string_view key) {
  bool in_group = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      // The whole trimmed line must equal the header, brackets included, so "[AC]" does not match
      // "[AC][SuspendAndShutdown]".
      in_group = line == header;
      continue;
    }
    if (!in_group) {
      continue;
    }
    // Splitting at the first "=" keeps any later one in the value: "a=b=c" gives key "a" and value
    // "b=c". The first matching key wins.
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos && trim(line.substr(0, equals)) == key) {
      return std::string(trim(line.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

fs::path kde_config_folder() {
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG rules ask.
  if (const char* configured = std::getenv("XDG_CONFIG_HOME");
      configured != nullptr && *configured == '/') {
    return fs::path(configured);
  }
  return home_folder().value_or(fs::path(".")) / ".config";
}

std::optional<std::uint32_t> kde_lid_action(const fs::path& config_folder, bool on_charger,
                                            std::optional<std::string_view> kde_session_version) {
  const std::string_view section = on_charger ? "AC" : "Battery";
  if (auto text = read_file(config_folder / "powerdevilrc")) {
    const std::string_view trimmed = trim(*text);
    if (auto value = config_group_value(trimmed, fmt::format("[{}][SuspendAndShutdown]", section),
                                        "LidAction")) {
      // With LidAction=0 under "[AC][SuspendAndShutdown]" and the charger connected, this returns
      // 0 and the older file is not opened. A value that is not a number gives an absent result,
      // not the default.
      return parse_action(*value);
    }
    // The new format is in use and leaves the action at its default (sleep).
    if (trimmed.find("[SuspendAndShutdown]") != std::string_view::npos ||
        kde_session_version == "6") {
      return 1;
    }
  }
  // Reached when the newer file can't be read, or when it has no such group and the session
  // version is not "6".
  if (auto text = read_file(config_folder / "powermanagementprofilesrc")) {
    if (auto value = config_group_value(
            trim(*text), fmt::format("[{}][HandleButtonEvents]", section), "lidAction")) {
      return parse_action(*value);
    }
  }
  return 1;
}

}  // namespace kelo
