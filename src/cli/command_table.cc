/*
 * Holds the constant table of commands and turns it into the listing that `kelo help` prints.
 * Nothing here runs a command. command_table() hands the whole table out as a view, while
 * help_listing() goes through it once for each listed group and lets append_group() write the
 * matching lines. The order of entries within a group is therefore the order on screen, and the
 * order of the groups comes from the calls in help_listing().
 */
#include "cli/command_table.h"

#include <fmt/core.h>

namespace kelo::cli {
namespace {

// The `phone` entry below points at this array through a span, which copies nothing. The array has
// to stand before kCommands and have static storage, because a constexpr span can only refer to an
// object with a fixed address. Its lines print in this order, directly under the one for plain
// `kelo phone`.
constexpr CommandForm kPhoneForms[] = {
    {"kelo phone on | off", "turn phone control on or off (the key stays)"},
    {"kelo phone pair [--new-key]", "pair a phone: its link and QR code (a new key unpairs all)"},
    {"kelo phone page <address>", "the https address of the phone page, or default"},
};

// Designated initializers must follow the order in which CommandInfo declares its fields: name,
// synopsis, summary, group, details, more_forms. A field left out keeps its default, so an entry
// without a group lands in the everyday block. Some command words are also compared in
// commands.cc: renaming "doctor" here means changing run_command() and command_needs_kelo_folder()
// too, or the help would name a word they don't know. New listed entries go before "help" and
// "version", since command_table() promises the unlisted ones last.
constexpr CommandInfo kCommands[] = {
    {.name = "status",
     .synopsis = "kelo",
     .summary = "what Kelo is doing (add --json for machine-readable)",
     .details = "Also `kelo status`. Prints the status line, the battery, any warning, the agents "
                "and apps being watched and the holds."},
    {.name = "run",
     .synopsis = "kelo run -- <command…>",
     .summary = "keep awake while a command runs, then let it sleep",
     .details = "The command starts with its arguments and kelo's standard input, output and "
                "error; a hold tied to it keeps the laptop awake until it ends. kelo exits with "
                "the command's exit status, 128 plus the signal number when a signal killed "
                "it."},
    {.name = "on",
     .synopsis = "kelo on [minutes | until 7]",
     .summary = "stay awake (for a while, or until 07:00)",
     .details = "Without an argument Kelo stays awake until it is told otherwise; with a number, "
                "for that many minutes; with `until` and a local time (7, 07:00, 19:30), until "
                "that time next comes."},
    {.name = "auto",
     .synopsis = "kelo auto",
     .summary = "stay awake only while an agent is working (default)"},
    {.name = "off",
     .synopsis = "kelo off",
     .summary = "never keep awake (holds from `run` and agents still work)"},
    {.name = "hold",
     .synopsis = "kelo hold [minutes] [reason]",
     .summary = "keep awake until `kelo release` (or for N minutes)",
     .details = "Prints the hold's id. The reason is every word after the minutes; \"Held from "
                "the command line\" when none is given."},
    {.name = "release", .synopsis = "kelo release [id]", .summary = "end one hold, or all"},
    {.name = "wake-at",
     .synopsis = "kelo wake-at HH:MM [minutes]",
     .summary = "wake from sleep then and stay awake a while (off cancels)",
     .details = "Also spelled `wake_at`. `kelo wake-at off` cancels the wake. Waking the laptop "
                "from sleep needs the power helper."},
    {.name = "check-in",
     .synopsis = "kelo check-in 0|15|30|60",
     .summary = "while asleep with the lid shut, wake this often to pick up a wake from the phone",
     .details = "Also spelled `check_in`. 0 turns check-ins off. The same as `kelo set "
                "check_in_minutes`."},
    {.name = "preset",
     .synopsis = "kelo preset max_battery | balanced | full_speed",
     .details = "What happens to other apps while the lid is shut: max_battery pauses chat, "
                "document, launcher and sync apps and slows browsers; balanced slows them; "
                "full_speed leaves them alone. Music and calls always keep going."},
    {.name = "rule",
     .synopsis = "kelo rule <app> leave | slow | pause | default",
     .details = "What happens to one app while the lid is shut, whatever the preset says; "
                "`default` hands the app back to the preset."},
    {.name = "watch",
     .synopsis = "kelo watch <app> [--remove]",
     .summary = "an app that keeps it awake while busy (blender, ffmpeg…)",
     .details = "With --remove the app leaves the watch list."},
    {.name = "set",
     .synopsis = "kelo set <key> <value>",
     .summary = "change any setting",
     .details = "The value is every word after the key. The keys are listed under SETTINGS."},
    {.name = "settings",
     .synopsis = "kelo settings",
     .summary = "every setting, its value, allowed values and what it does"},
    {.name = "power",
     .synopsis = "kelo power",
     .summary = "power use now and which setting would cut it"},
    {.name = "energy",
     .synopsis = "kelo energy",
     .summary = "apps using the most CPU, and what closing the lid does to each"},
    {.name = "config", .synopsis = "kelo config", .summary = "where the settings file is"},
    {.name = "sleep",
     .synopsis = "kelo sleep",
     .summary = "let it sleep now (agents wait until the lid opens again)"},
    {.name = "login",
     .synopsis = "kelo login on|off",
     .summary = "open Kelo when you log in (off stops it)",
     .details = "The menu's \"Open at login\": writes or removes the autostart entry "
                "kelo.desktop, with the same errors as the menu's entry."},
    {.name = "phone",
     .synopsis = "kelo phone",
     .summary = "phone control: on or off, paired, its relay and phone page",
     .details = "A paired phone controls Kelo through a push relay, end-to-end encrypted. `kelo "
                "phone pair` prints the pairing link, which holds the key, and draws its QR code "
                "when the output is a terminal (only the link otherwise, and in the reply with "
                "--json). The phone page is one file, panel.html, shipped with Kelo: put it on "
                "any https address and give that address with `kelo phone page`; until there "
                "is one, phone control needs a phone page address and does not reach the relay. "
                "Plain http is taken only for an address on this machine.",
     .more_forms = kPhoneForms},
    {.name = "mcp",
     .synopsis = "kelo mcp",
     .summary = "run as an MCP server (stdio) for Claude Code, Codex, Gemini…",
     .details = "JSON-RPC 2.0 on standard input and output, one message per line. The holds an "
                "agent takes through it end when its session closes standard input."},
    {.name = "mcp-setup",
     .synopsis = "kelo mcp-setup",
     .summary = "print the commands that add Kelo to your agents"},
    {.name = "connect",
     .synopsis = "kelo connect [claude|codex]",
     .summary = "add Kelo's MCP server to Claude Code and Codex",
     .details = "Without an argument, to each of them that is set up in the home folder. The "
                "file changed is kept beside it with the ending .kelo-backup first."},
    {.name = "prompt",
     .synopsis = "kelo prompt",
     .summary = "the prompt that has your agent set Kelo up with you"},
    {.name = "doctor",
     .synopsis = "kelo doctor",
     .summary = "health check: what Kelo has changed, watchdog, journals",
     .group = HelpGroup::maintenance,
     .details = "Works without the tray program."},
    {.name = "rescue",
     .synopsis = "kelo rescue",
     .summary = "put every app and setting Kelo changed back, even if the app is stuck",
     .group = HelpGroup::maintenance,
     .details = "Asks a running kelo-app to quit first. Exits with status 2 when some change "
                "could not be put back; it stays recorded and is retried."},
    {.name = "install",
     .synopsis = "kelo install",
     .summary = "register the watchdog (done automatically on first launch)",
     .group = HelpGroup::maintenance,
     .details = "Writes the systemd user units kelo-watchdog.service and kelo-watchdog.timer, "
                "which run `kelo-app watchdog` every minute, and enables the timer."},
    {.name = "uninstall",
     .synopsis = "kelo uninstall",
     .summary = "put everything back, then remove the watchdog and login item",
     .group = HelpGroup::maintenance,
     .details = "When a change cannot be put back, nothing is removed and kelo exits with status "
                "2. The Kelo folder stays; delete it by hand to finish."},
    {.name = "help",
     .synopsis = "kelo help",
     .summary = "this list of commands",
     .group = HelpGroup::unlisted,
     .details = "Also `kelo -h` and `kelo --help`."},
    {.name = "version",
     .synopsis = "kelo version",
     .summary = "the version of Kelo",
     .group = HelpGroup::unlisted,
     .details = "Also `kelo -V` and `kelo --version`."},
};

// Appends to `text` instead of returning a string, so that help_listing() builds both blocks in
// one buffer. Each call scans the whole table and keeps one group in table order. Help and version
// stay out of the listing only because help_listing() never asks for HelpGroup::unlisted.
void append_group(std::string& text, HelpGroup group) {
  for (const CommandInfo& command : kCommands) {
    if (command.group != group) {
      continue;
    }
    // An entry without a summary gets its synopsis alone, which leaves no trailing blanks and lets
    // a long one such as that of `preset` run past the column. With a summary, "kelo on [minutes |
    // until 7]" has 27 characters, so three blanks follow it. The padding never cuts: a synopsis
    // of 30 or more characters would touch its summary, so keep those with a summary at 29 or
    // fewer.
    text += command.summary.empty()
                ? fmt::format("  {}\n", command.synopsis)
                : fmt::format("  {:<30}{}\n", command.synopsis, command.summary);
    // Extra forms use the same indent and column, so they line up with the main entries. An empty
    // summary has no branch of its own here, so give each form one.
    for (const CommandForm& form : command.more_forms) {
      text += fmt::format("  {:<30}{}\n", form.synopsis, form.summary);
    }
  }
}

}  // namespace

// The array converts to a span that carries its length, so a new entry needs no count updated. The
// view stays valid for the whole run, since the array has static storage.
std::span<const CommandInfo> command_table() {
  return kCommands;
}

std::string help_listing() {
  std::string text;
  append_group(text, HelpGroup::everyday);
  // This newline alone gives the empty line, because the last everyday entry has already ended its
  // own.
  text += '\n';
  append_group(text, HelpGroup::maintenance);
  return text;
}

}  // namespace kelo::cli
