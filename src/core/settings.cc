/*
 * Translates the settings enums to and from their words and decides which rule an app gets. The
 * parsers first bring the text to one form and then compare it with fixed spellings. The words
 * given by `file_word` and `command_word` are among the spellings `parse_mode` and `parse_preset`
 * accept, so what is written can be read back; a changed word has to be changed on both sides.
 * `rule_for_app` puts the user's own rule before the preset.
 */
#include "core/settings.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kelo {

namespace {

// Text made only of whitespace becomes empty, which matches no word.
std::string trimmed_lower(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(first, last - first + 1));
  // The byte goes in as an unsigned char because `std::tolower` is undefined for negative values.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trimming comes first, so outer spaces do not turn into underscores: " Max Battery " becomes
// "max_battery". Each inner space is replaced on its own, so two in a row give "__" and match
// nothing.
std::string normalised_word(std::string_view text) {
  std::string out = trimmed_lower(text);
  std::ranges::replace(out, ' ', '_');
  std::ranges::replace(out, '-', '_');
  return out;
}

// The app classes the presets act on, by canonical app name.
constexpr std::array<std::string_view, 7> kMusicAndCalls = {"spotify",  "vlc",  "music.ui", "teams",
                                                            "ms-teams", "zoom", "skype"};
constexpr std::array<std::string_view, 8> kChat = {"slack",          "discord",          "whatsapp",
                                                   "telegram",       "telegram-desktop", "signal",
                                                   "signal-desktop", "element"};
constexpr std::array<std::string_view, 17> kDocumentsAndSync = {
    "thunderbird",    "outlook",           "olk",     "winword",  "excel",        "powerpnt",
    "onenote",        "obsidian",          "notion",  "figma",    "figma-linux",  "steam",
    "steamwebhelper", "epicgameslauncher", "dropbox", "onedrive", "googledrivefs"};
constexpr std::array<std::string_view, 9> kBrowsers = {
    "chrome",  "msedge",   "firefox",          "brave",        "opera",
    "vivaldi", "chromium", "chromium-browser", "google-chrome"};

// The comparison is exact, so `app` must already be canonical. The arrays spell out their sizes; a
// size larger than the list would leave empty entries that match an empty name.
template <std::size_t N>
bool in_class(const std::array<std::string_view, N>& names, std::string_view app) {
  return std::ranges::find(names, app) != names.end();
}

}  // namespace

// The preset is a parameter and `settings.preset` is not read, so a caller can apply another
// preset than the chosen one. With no rule of its own, "slack" is slowed under balanced, paused
// under max_battery and left alone under full_speed.
AppRule rule_for_app(std::string_view app, const Settings& settings, Preset preset) {
  // An entry here wins under every preset, even when it says leave. The map's default ordering
  // needs a `std::string` key, hence the conversion.
  if (auto rule = settings.app_rules.find(std::string(app)); rule != settings.app_rules.end()) {
    return rule->second;
  }
  const bool music = in_class(kMusicAndCalls, app);
  const bool chat = in_class(kChat, app);
  const bool documents = in_class(kDocumentsAndSync, app);
  const bool browser = in_class(kBrowsers, app);
  switch (preset) {
    case Preset::full_speed:
      return AppRule::leave;
    case Preset::balanced:
      return music || chat || documents || browser ? AppRule::slow : AppRule::leave;
    case Preset::max_battery:
      if (chat || documents) {
        return AppRule::pause;
      }
      return browser ? AppRule::slow : AppRule::leave;
  }
  // Reached only for a value outside the enum. Having no default label lets the compiler warn when
  // a new preset is not handled.
  return AppRule::leave;
}

std::string_view file_word(Mode mode) {
  switch (mode) {
    case Mode::off:
      return "off";
    case Mode::auto_:
      return "auto";
    case Mode::always:
      return "on";
  }
  return "auto";
}

std::string_view file_word(Preset preset) {
  switch (preset) {
    case Preset::max_battery:
      return "longest";
    case Preset::balanced:
      return "balanced";
    case Preset::full_speed:
      return "speed";
  }
  return "balanced";
}

// Only always differs between the two vocabularies: "on" in the file, "always" in commands.
std::string_view command_word(Mode mode) {
  return mode == Mode::always ? "always" : file_word(mode);
}

std::string_view command_word(Preset preset) {
  switch (preset) {
    case Preset::max_battery:
      return "max_battery";
    case Preset::balanced:
      return "balanced";
    case Preset::full_speed:
      return "full_speed";
  }
  return "balanced";
}

std::string_view word(AppRule rule) {
  switch (rule) {
    case AppRule::leave:
      return "leave";
    case AppRule::slow:
      return "slow";
    case AppRule::pause:
      return "pause";
  }
  return "leave";
}

// Accepts the file's "on" as well as the command's "always", so one parser serves both sources.
std::optional<Mode> parse_mode(std::string_view text) {
  const std::string w = normalised_word(text);
  if (w == "off") {
    return Mode::off;
  }
  if (w == "auto" || w == "busy" || w == "when_busy") {
    return Mode::auto_;
  }
  if (w == "always" || w == "on" || w == "always_on") {
    return Mode::always;
  }
  return std::nullopt;
}

std::optional<Preset> parse_preset(std::string_view text) {
  const std::string w = normalised_word(text);
  if (w == "max_battery" || w == "max" || w == "battery" || w == "longest") {
    return Preset::max_battery;
  }
  if (w == "balanced") {
    return Preset::balanced;
  }
  if (w == "full_speed" || w == "full" || w == "speed") {
    return Preset::full_speed;
  }
  return std::nullopt;
}

// Comparing with `word` keeps reading and writing in step: a rule added to `kAppRules` and `word`
// is read here without a change.
std::optional<AppRule> parse_app_rule(std::string_view text) {
  const std::string w = trimmed_lower(text);
  for (AppRule rule : kAppRules) {
    if (w == word(rule)) {
      return rule;
    }
  }
  return std::nullopt;
}

}  // namespace kelo
