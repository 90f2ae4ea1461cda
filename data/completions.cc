/*
 * Builds the text of a completion script for one of three shells from the program's own command
 * table and settings schema. `completion_script` calls `gather` to collect commands, argument
 * words and settings keys into an `Offers`, then hands it to the writer for the shell asked for.
 * The writers share no state: each turns the same offers into shell code by way of `joined` and
 * `single_quoted`, counting places after the command from 0 and leaving `--json` out of the count.
 * A word added in `gather` thus reaches all three scripts, while a change in how a typed line is
 * read has to be made in each writer.
 */
#include "completions.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/agent_connect.h"
#include "cli/command_table.h"
#include "core/settings.h"
#include "core/settings_schema.h"
#include "ui/menu_view.h"

namespace kelo {
namespace {

/// A word a shell may offer, with what it means (empty when the word says it).
struct Offer {
  std::string word;
  std::string meaning;
};

/// The words a command takes at one place after it; `place` counts from 0, the first word
/// after the command.
struct ArgumentOffers {
  // A view, so it has to point at text that outlives the offers; `gather` fills it from string
  // literals.
  std::string_view command;
  std::size_t place;
  std::vector<Offer> offers;
};

/// One settings key, and the values `kelo set` takes for it when they can be listed.
struct SettingOffer {
  Offer key;
  // Empty when the schema lists no values or gives just an integer range; the scripts then offer
  // nothing after the key.
  std::vector<std::string> values;
};

/// Everything the scripts offer, drawn from the program's tables.
struct Offers {
  std::vector<Offer> commands;
  std::vector<ArgumentOffers> arguments;
  std::vector<SettingOffer> settings;
};

std::vector<Offer> words(const std::vector<std::string>& list) {
  std::vector<Offer> offers;
  for (const auto& word : list) {
    // The empty meaning counts in `fish_script`, which writes a list without meanings as a single
    // line.
    offers.push_back({word, {}});
  }
  return offers;
}

/// What a rule does to an app, for the word's description.
std::string_view rule_meaning(AppRule rule) {
  switch (rule) {
    case AppRule::leave:
      return "left alone while the lid is shut";
    case AppRule::slow:
      return "slowed while the lid is shut";
    case AppRule::pause:
      return "paused while the lid is shut";
  }
  // Reached only by a value outside the three cases; the word is then offered without a meaning.
  return "";
}

Offers gather() {
  Offers offers;
  for (const cli::CommandInfo& command : cli::command_table()) {
    // Where the help's synopsis says it all ("kelo preset max_battery | balanced | full_speed"),
    // what follows the command word describes it.
    std::string_view meaning = command.summary;
    if (meaning.empty()) {
      meaning = command.synopsis;
      const std::string word = fmt::format("kelo {} ", command.name);
      // From `kelo preset max_battery | balanced | full_speed` the 12 characters of `kelo preset `
      // go and `max_battery | balanced | full_speed` stays. The prefix ends in a space, so a
      // synopsis with nothing after the command does not match it and is cut to an empty meaning.
      meaning.remove_prefix(meaning.starts_with(word) ? word.size() : meaning.size());
    }
    offers.commands.push_back({std::string(command.name), std::string(meaning)});
  }
  // Default settings and an empty path are enough here: of each row just the key, description,
  // type and allowed values are read, not the current value.
  const Json schema = settings_schema_reply(Settings{}, std::filesystem::path());
  std::vector<std::string> presets;
  std::vector<std::string> check_ins;
  for (const Json& row : schema["settings"]) {
    SettingOffer setting{{row["key"].get<std::string>(), row["description"].get<std::string>()},
                         {}};
    // A range ("1-240") is no list of values; flags, steps and words are.
    if (row.contains("allowed") && row["type"] != "int") {
      for (const Json& value : row["allowed"]) {
        setting.values.push_back(value.get<std::string>());
      }
    }
    // The `preset` and `check-in` commands offer the same words as these two settings, so the
    // lists are kept for them. Both copies have to be taken before `setting` is moved from below.
    // Without such a row the list stays empty and the command has no words to offer.
    if (setting.key.word == "preset") {
      presets = setting.values;
    }
    if (setting.key.word == "check_in_minutes") {
      check_ins = setting.values;
    }
    offers.settings.push_back(std::move(setting));
  }
  std::vector<Offer> described_presets;
  for (const std::string& preset : presets) {
    // A preset that `parse_preset` does not know stays on offer, just without a meaning.
    const auto known = parse_preset(preset);
    described_presets.push_back(
        {preset, known ? std::string(preset_summary(*known)) : std::string()});
  }
  std::vector<Offer> rules;
  for (AppRule rule : kAppRules) {
    rules.push_back({std::string(word(rule)), std::string(rule_meaning(rule))});
  }
  // `default` is no case of `rule_meaning`, so it is added by hand with a meaning of its own.
  rules.push_back({"default", "back to what the preset says"});
  std::vector<std::string> targets;
  for (const ConnectTargetWord& target : kConnectTargetWords) {
    targets.emplace_back(target.word);
  }
  // The place equals the number of words already typed after the command, so the rules are offered
  // once one word follows `rule`, and nothing is offered for that first word. Commands are matched
  // by their exact text, which is why `wake-at` and `wake_at` each need a row. The two words for
  // `phone` at place 1 appear whatever stands at place 0, so their meanings open with the word
  // they go with.
  offers.arguments = {
      {"on", 0, words({"until"})},
      {"preset", 0, described_presets},
      {"rule", 1, rules},
      {"watch", 1, words({"--remove"})},
      {"wake-at", 0, words({"off"})},
      {"wake_at", 0, words({"off"})},
      {"check-in", 0, words(check_ins)},
      {"check_in", 0, words(check_ins)},
      {"connect", 0, words(targets)},
      {"login", 0, words({"on", "off"})},
      {"phone",
       0,
       {{"on", "phone control on"},
        {"off", "phone control off, keeping the key"},
        {"pair", "the pairing link and its QR code"},
        {"page", "the phone page's https address"}}},
      {"phone", 1, {{"--new-key", "pair: unpair every phone"}, {"default", "page: the built-in"}}},
      {"run", 0, words({"--"})},
  };
  return offers;
}

/// `text` inside single quotes for any of the three shells.
std::string single_quoted(std::string_view text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the string is closed, an escaped
      // quote added and the string opened again: `page's` becomes `'page'\''s'`.
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

// Words are parted by one space and not quoted one by one, so a word that is to stay a single
// offer must not hold a space.
std::string joined(const std::vector<Offer>& offers) {
  std::string text;
  for (const Offer& offer : offers) {
    text += (text.empty() ? "" : " ") + offer.word;
  }
  return text;
}

std::string joined(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& word : list) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// Each writer puts this after its own first line, because zsh looks for `#compdef` on the very
// first line of a completion file. It ends in a newline, so the code after it starts on a fresh
// line.
constexpr std::string_view kHeading =
    "# Completion of kelo's commands and their words, made by kelo-make-data from the tables\n"
    "# of the program itself: edit those, not this file.\n";

std::string bash_script(const Offers& offers) {
  std::string arguments;
  for (const ArgumentOffers& argument : offers.arguments) {
    // Each entry becomes a branch of the script's `case`: `login` at place 0 gives `login:0:)
    // words='on off' ;;`. After the second colon comes the settings key, which the script fills in
    // for `set` alone.
    arguments += fmt::format("    {}:{}:) words={} ;;\n", argument.command, argument.place,
                             single_quoted(joined(argument.offers)));
  }
  std::string keys;
  std::string values;
  for (const SettingOffer& setting : offers.settings) {
    keys += (keys.empty() ? "" : " ") + setting.key.word;
    // A key without listed values gets no branch, so `words` stays empty after it.
    if (!setting.values.empty()) {
      values += fmt::format("    set:1:{}) words={} ;;\n", setting.key.word,
                            single_quoted(joined(setting.values)));
    }
  }
  // Doubled braces come out single, and text put in for `{}` is not parsed again, so the offers
  // may hold braces. The loop stops before the word being completed and skips `--json`: for `kelo
  // --json set preset ` the command is `set`, `rest` holds one word and the branch is
  // `set:1:preset`. After `run --` even `--json` is kept, since it belongs to the program being
  // run. `mapfile` takes one candidate a line, so a file name with spaces stays whole.
  return fmt::format(
      "# bash completion for kelo\n{}"
      "_kelo()\n"
      "{{\n"
      "  local current=${{COMP_WORDS[COMP_CWORD]}}\n"
      "  local command='' key='' i\n"
      "  local -a rest=()\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    if [[ $command == run && \" ${{rest[*]}} \" == *' -- '* ]]; then\n"
      "      rest+=(\"${{COMP_WORDS[i]}}\")\n"
      "    elif [[ ${{COMP_WORDS[i]}} == --json ]]; then\n"
      "      continue\n"
      "    elif [[ -z $command ]]; then\n"
      "      command=${{COMP_WORDS[i]}}\n"
      "    else\n"
      "      rest+=(\"${{COMP_WORDS[i]}}\")\n"
      "    fi\n"
      "  done\n"
      "  # After `kelo run --` come a program and its arguments.\n"
      "  if [[ $command == run && \" ${{rest[*]}} \" == *' -- '* ]]; then\n"
      "    if [[ ${{rest[-1]}} == -- ]]; then\n"
      "      mapfile -t COMPREPLY < <(compgen -c -- \"$current\")\n"
      "    else\n"
      "      mapfile -t COMPREPLY < <(compgen -f -- \"$current\")\n"
      "    fi\n"
      "    return\n"
      "  fi\n"
      "  local words=''\n"
      "  if [[ -z $command ]]; then\n"
      "    words={}\n"
      "  else\n"
      "    [[ $command == set && ${{#rest[@]}} -ge 1 ]] && key=${{rest[0]}}\n"
      "    case $command:${{#rest[@]}}:$key in\n"
      "{}"
      "    set:0:) words={} ;;\n"
      "{}"
      "    esac\n"
      "  fi\n"
      "  mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$current\")\n"
      "}}\n"
      "complete -F _kelo kelo\n",
      kHeading, single_quoted(joined(offers.commands) + " --json"), arguments, single_quoted(keys),
      values);
}

std::string zsh_described(const std::vector<Offer>& offers) {
  std::string text;
  for (const Offer& offer : offers) {
    std::string entry = offer.word;
    if (!offer.meaning.empty()) {
      std::string meaning;
      for (char c : offer.meaning) {
        // `_describe` reads `word:meaning`, so a colon within the meaning needs a backslash.
        // `single_quoted` leaves backslashes alone, so the word `x` with the meaning `a: b` ends
        // up as `'x:a\: b'`.
        meaning += c == ':' ? std::string("\\:") : std::string(1, c);
      }
      entry += ":" + meaning;
    }
    text += "    " + single_quoted(entry) + "\n";
  }
  return text;
}

std::string zsh_script(const Offers& offers) {
  std::string arguments;
  for (const ArgumentOffers& argument : offers.arguments) {
    // `compadd` is given the bare words, so the meanings of argument words show in fish only. They
    // go in unquoted and must hold nothing zsh would expand.
    arguments += fmt::format("    {}:{}:) compadd -- {} ;;\n", argument.command, argument.place,
                             joined(argument.offers));
  }
  std::vector<Offer> keys;
  std::string values;
  for (const SettingOffer& setting : offers.settings) {
    keys.push_back(setting.key);
    if (!setting.values.empty()) {
      values +=
          fmt::format("    set:1:{}) compadd -- {} ;;\n", setting.key.word, joined(setting.values));
    }
  }
  // zsh counts arrays from 1 and `words[1]` is `kelo`, so the loop starts at 2 where bash starts
  // at 1, and the settings key is `rest[1]`. `${rest[(I)--]}` is the index of the last `--`, or 0
  // when there is none, so a value above 0 means that a program and its arguments follow.
  return fmt::format(
      "#compdef kelo\n{}"
      "_kelo() {{\n"
      "  local command='' key='' i\n"
      "  local -a rest commands keys\n"
      "  commands=(\n{}  )\n"
      "  keys=(\n{}  )\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    if [[ $command == run && ${{rest[(I)--]}} -gt 0 ]]; then\n"
      "      rest+=(\"$words[i]\")\n"
      "    elif [[ $words[i] == --json ]]; then\n"
      "      continue\n"
      "    elif [[ -z $command ]]; then\n"
      "      command=$words[i]\n"
      "    else\n"
      "      rest+=(\"$words[i]\")\n"
      "    fi\n"
      "  done\n"
      "  # After `kelo run --` come a program and its arguments.\n"
      "  if [[ $command == run && ${{rest[(I)--]}} -gt 0 ]]; then\n"
      "    if [[ $rest[-1] == -- ]]; then\n"
      "      _command_names -e\n"
      "    else\n"
      "      _files\n"
      "    fi\n"
      "    return\n"
      "  fi\n"
      "  if [[ -z $command ]]; then\n"
      "    _describe -t commands 'kelo command' commands\n"
      "    compadd -- --json\n"
      "    return\n"
      "  fi\n"
      "  [[ $command == set && $#rest -ge 1 ]] && key=$rest[1]\n"
      "  case $command:$#rest:$key in\n"
      "{}"
      "    set:0:) _describe -t keys 'setting' keys ;;\n"
      "{}"
      "  esac\n"
      "}}\n"
      "_kelo \"$@\"\n",
      kHeading, zsh_described(offers.commands), zsh_described(keys), arguments, values);
}

std::string fish_script(const Offers& offers) {
  // `commandline -opc` gives the words before the one being typed. Once `kelo` is dropped the
  // command is still first among them, so `__kelo_at` compares their count with the place plus 1:
  // at `kelo set preset ` there are 2 words, which is place 1 with the key `preset`. File names
  // are turned off for `kelo` as a whole and turned on again after `run --`.
  std::string text = fmt::format(
      "# fish completion for kelo\n{}"
      "# The words after `kelo`, without --json, which may stand anywhere.\n"
      "function __kelo_words\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    string match -v -- --json $words\n"
      "end\n"
      "# Whether the word being completed is number PLACE after COMMAND (from 0), with KEY first\n"
      "# when one is given.\n"
      "function __kelo_at\n"
      "    set -l words (__kelo_words)\n"
      "    test \"$words[1]\" = \"$argv[1]\"; or return 1\n"
      "    test (count $words) -eq (math $argv[2] + 1); or return 1\n"
      "    test (count $argv) -lt 3; or test \"$words[2]\" = \"$argv[3]\"\n"
      "end\n"
      "function __kelo_running\n"
      "    set -l words (__kelo_words)\n"
      "    test \"$words[1]\" = run; and contains -- -- $words\n"
      "end\n"
      "complete -c kelo -f\n"
      "complete -c kelo -l json -d 'print replies as JSON'\n"
      "complete -c kelo -n __kelo_running -F\n"
      "complete -c kelo -n __kelo_running -a '(__fish_complete_command)'\n",
      kHeading);
  for (const Offer& command : offers.commands) {
    text += fmt::format("complete -c kelo -n 'test (count (__kelo_words)) -eq 0' -a {} -d {}\n",
                        command.word, single_quoted(command.meaning));
  }
  for (const ArgumentOffers& argument : offers.arguments) {
    const std::string condition =
        fmt::format("'not __kelo_running; and __kelo_at {} {}'", argument.command, argument.place);
    // fish applies one `-d` text to all the words of an `-a` list, so a list with a meaning
    // anywhere in it is written with a line for each word.
    const bool described = std::ranges::any_of(
        argument.offers, [](const Offer& offer) { return !offer.meaning.empty(); });
    if (!described) {
      text += fmt::format("complete -c kelo -n {} -a {}\n", condition,
                          single_quoted(joined(argument.offers)));
      continue;
    }
    for (const Offer& offer : argument.offers) {
      text += fmt::format("complete -c kelo -n {} -a {} -d {}\n", condition,
                          single_quoted(offer.word), single_quoted(offer.meaning));
    }
  }
  for (const SettingOffer& setting : offers.settings) {
    text += fmt::format("complete -c kelo -n '__kelo_at set 0' -a {} -d {}\n", setting.key.word,
                        single_quoted(setting.key.meaning));
    if (!setting.values.empty()) {
      // The key goes in as the third argument of `__kelo_at`, so these values show only after this
      // key and not after another one.
      text += fmt::format("complete -c kelo -n '__kelo_at set 1 {}' -a {}\n", setting.key.word,
                          single_quoted(joined(setting.values)));
    }
  }
  return text;
}

}  // namespace

[[nodiscard]] Result<std::string> completion_script(std::string_view shell) {
  // The offers are gathered before the shell's name is looked at, so an unknown shell costs that
  // work too. Names are compared exactly, in lower case.
  const Offers offers = gather();
  if (shell == "bash") {
    return bash_script(offers);
  }
  if (shell == "zsh") {
    return zsh_script(offers);
  }
  if (shell == "fish") {
    return fish_script(offers);
  }
  return fail(fmt::format("no completion for the shell {}", shell));
}

}  // namespace kelo
