/*
 * Fills a roff template with the version, the date and three lists drawn from the command table,
 * the settings schema and the names of Kelo's files. `manual_page` drives the work: it builds the
 * lists, puts each where its marker stands and then refuses a page that still holds an `@`. Lists
 * are made of `entry` blocks, which wrap their text and then escape it through `roff_text`. What
 * reaches the page is therefore finished roff and must not be escaped a second time.
 */
#include "manual.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "core/kelo_folder.h"
#include "core/settings.h"
#include "core/settings_schema.h"

namespace kelo {
namespace {

/// The code point of the UTF-8 sequence at `text[at]`, and its length; a byte that starts no
/// valid sequence stands for itself.
std::pair<std::uint32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of the text falls back to its first byte with length 1, so
  // nothing past the end is read and the caller still moves forward.
  if (at + length > text.size()) {
    return {lead, 1};
  }
  // The shifted mask keeps the value bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. Each later byte adds six bits, so E2 80 A6 goes from 0x2 to 0x80 to 0x2026.
  std::uint32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return {lead, 1};
    }
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  }
  return {value, length};
}

/// The first letter in upper case, for a help summary that starts a sentence here.
std::string sentence(std::string_view text) {
  std::string result(text);
  if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') {
    result[0] = static_cast<char>(result[0] - 'a' + 'A');
  }
  // Text that ends in a full stop or an ellipsis gets no second stop: `show the holds` becomes
  // `Show the holds.`
  if (!result.empty() && result.back() != '.' && !result.ends_with("…")) {
    result += '.';
  }
  return result;
}

/// `text` broken between words into lines of at most 70 characters, so that the roff lines
/// stay under 80 with their escapes.
std::string wrapped(std::string_view text) {
  constexpr std::size_t kWidth = 70;
  std::string result;
  std::size_t line_length = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    // Several spaces in a row give empty words; skipping them leaves a single space.
    if (!word.empty()) {
      // The 1 is the space that would join the word to the line: after 65 bytes a word of 4 just
      // fits, and one of 5 starts a new line. A word longer than the width is not split but gets a
      // line to itself.
      if (line_length > 0 && line_length + 1 + word.size() > kWidth) {
        result += '\n';
        line_length = 0;
      } else if (line_length > 0) {
        result += ' ';
        ++line_length;
      }
      result += word;
      line_length += word.size();
    }
    at = end + 1;
  }
  return result;
}

/// A list entry: a tag line set in `font` ("B" bold, "I" italic), then its paragraph.
std::string entry(std::string_view font, std::string_view tag, std::string_view paragraph) {
  // Wrapping has to come first: the escapes then do not count towards the width, and `roff_text`
  // sees which characters begin a line and need guarding.
  return fmt::format(".TP\n\\f{}{}\\fR\n{}\n", font, roff_text(tag), roff_text(wrapped(paragraph)));
}

std::string commands_list() {
  std::string text;
  for (const cli::CommandInfo& command : cli::command_table()) {
    std::string paragraph;
    if (!command.summary.empty()) {
      paragraph = sentence(command.summary);
    }
    if (!command.details.empty()) {
      // Details go in as written, without `sentence`, so the table has to hold them as finished
      // sentences.
      paragraph += (paragraph.empty() ? "" : " ") + std::string(command.details);
    }
    text += entry("B", command.synopsis, paragraph);
    for (const cli::CommandForm& form : command.more_forms) {
      text += entry("B", form.synopsis, sentence(form.summary));
    }
  }
  return text;
}

std::string value_text(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? "on" : "off";
  }
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    return word.empty() ? "empty" : word;
  }
  // `dump` would put quotes around a string, which is why strings are dealt with above; a number
  // such as 15 prints plainly here.
  return value.dump();
}

std::string settings_list() {
  // Asked for with default settings, so the `value` of each row is the default and can be printed
  // as such below.
  const Json schema = settings_schema_reply(Settings{}, std::filesystem::path());
  std::string text;
  for (const Json& row : schema["settings"]) {
    std::string paragraph = row["description"].get<std::string>();
    if (row.contains("note")) {
      paragraph += " " + row["note"].get<std::string>();
    }
    // Ranges are wanted on the page too, so the type is not checked here as it is for the
    // completions.
    if (row.contains("allowed")) {
      std::string allowed;
      for (const Json& word : row["allowed"]) {
        allowed += (allowed.empty() ? "" : ", ") + word.get<std::string>();
      }
      paragraph += " Values: " + allowed + ".";
    }
    paragraph += " Default: " + value_text(row["value"]) + ".";
    text += entry("B", row["key"].get<std::string>(), paragraph);
  }
  return text;
}

std::string files_list() {
  struct File {
    // Owns its text because one name below is put together at run time; a view of that temporary
    // would dangle.
    std::string name;
    std::string_view what;
  };
  // Printed in this order. The name of the broken copy is typed by hand, so it has to follow any
  // change in how such copies are named.
  const std::vector<File> files = {
      {kConfigFile,
       "The settings, edited with `kelo set`, from the menu or by hand; an edit is read within "
       "seconds."},
      {"config.broken-<seconds>.json",
       "A copy of a `config.json` that could not be read, made before the defaults replaced "
       "it."},
      {kSafetyFile,
       "The battery floor and heat guard as last set, so that an edit of "
       "`config.json` cannot loosen them."},
      {kRuntimeFile, "The holds."},
      {kLearnedFile, "The power draw learned with the lid open and closed."},
      {kStatsFile, "The history of lid-closed sessions."},
      {kHeartbeatFile, "The heartbeat of kelo-app, read by kelo and the watchdog."},
      {kHoldMarker, "Present while Kelo holds the keep-awake lock."},
      {kTouchedJournal, "The journal of apps slowed or paused."},
      {kRestoreJournal, "The journal of system settings changed (power profile, screen)."},
      {kAutoApproveJournal, "The journal of changes made to the agents' own settings files."},
      {std::string(kRequestsFolder) + "/, " + kRepliesFolder + "/",
       "The requests of kelo and kelo mcp, and the replies of kelo-app."},
      {kAppLockFile, "The lock that keeps to one kelo-app per user."},
      {kInstalledMarker, "When the watchdog was installed."},
      {kRemoteFile, "Phone control: the key and the relay (mode 0600)."},
      {kRemoteCursorFile, "The last phone message read from the relay."},
      {kPhonePageFile, "The pairing page with the phone's QR code (mode 0600)."},
      {kIconFile, "The icon of Kelo's notifications; replace it to show another picture."},
  };
  std::string text;
  for (const File& file : files) {
    text += entry("I", file.name, file.what);
  }
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty one matches everywhere.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string roff_text(std::string_view text) {
  std::string result;
  bool in_code = false;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    // Backticks are dropped and switch the font, so `--json` between them gives `\fB\-\-json\fR`.
    // The state lasts over newlines, which keeps a span bold when `wrapped` has broken it.
    if (c == '`') {
      result += in_code ? "\\fR" : "\\fB";
      in_code = !in_code;
      ++at;
      continue;
    }
    // The cast is needed where `char` is signed: bytes from 0x80 up would be negative there and
    // miss this test.
    if (static_cast<std::uint8_t>(c) >= 0x80) {
      const auto [value, length] = code_point(text, at);
      result += fmt::format("\\[u{:04X}]", value);
      at += length;
      continue;
    }
    if (c == '\\') {
      result += "\\e";
    } else if (c == '-') {
      result += "\\-";
    } else if ((c == '.' || c == '\'') && (result.empty() || result.back() == '\n')) {
      // roff takes a line that starts with a dot or a quote as a request; the zero-width `\&`
      // before it makes it plain text.
      result += "\\&";
      result += c;
    } else {
      result += c;
    }
    ++at;
  }
  // Closes a span left open, so that bold does not run on into the text that follows.
  if (in_code) {
    result += "\\fR";
  }
  return result;
}

[[nodiscard]] Result<std::string> manual_page(std::string_view template_text,
                                              std::string_view version, std::string_view date) {
  std::string page(template_text);
  replace_all(page, "@VERSION@", version);
  replace_all(page, "@DATE@", date);
  // The markers include their newline because each list ends in one of its own; otherwise a blank
  // line would follow the list.
  const std::pair<std::string_view, std::string> lists[] = {
      {"@COMMANDS@\n", commands_list()},
      {"@SETTINGS@\n", settings_list()},
      {"@FILES@\n", files_list()},
  };
  for (const auto& [marker, list] : lists) {
    replace_all(page, marker, list);
  }
  // This looks at the finished page, so an `@` brought in by a list, the version or the date is
  // refused as well. On a last line without a newline `end` is `npos`, and `substr` stops at the
  // end of the page.
  if (const auto left = page.find('@'); left != std::string::npos) {
    const auto end = page.find('\n', left);
    return fail(fmt::format("the template has a placeholder nothing fills: {}",
                            page.substr(left, end - left)));
  }
  return page;
}

}  // namespace kelo
