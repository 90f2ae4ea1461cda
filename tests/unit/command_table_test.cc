/*
 * Guards the command table and the help text made from it. One test compares the complete listing
 * with a fixed copy; the other walks the table and checks that its names are unique and agree with
 * the synopses. A command that is added, renamed or reworded therefore needs its line in the
 * expected text changed too.
 */
#include "cli/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelo::cli {
namespace {

// The command lines of `kelo help`, column for column as they have always been printed: the
// table that now makes them must not move a description or lose a command.
TEST(CommandTable, HelpListsTheCommandsAsEver) {
  // Descriptions start after 32 characters, counted as characters and not bytes: "  kelo run --
  // <command…>" is 24 characters and gets 8 spaces, although … takes three bytes in UTF-8.
  // Neighbouring literals are joined by the compiler, so a row split over two source lines is
  // still one printed line. The preset, rule and similar rows that carry no description end right
  // after their synopsis.
  const std::string expected =
      "  kelo                          what Kelo is doing (add --json for machine-readable)\n"
      "  kelo run -- <command…>        keep awake while a command runs, then let it sleep\n"
      "  kelo on [minutes | until 7]   stay awake (for a while, or until 07:00)\n"
      "  kelo auto                     stay awake only while an agent is working (default)\n"
      "  kelo off                      never keep awake (holds from `run` and agents still work)\n"
      "  kelo hold [minutes] [reason]  keep awake until `kelo release` (or for N minutes)\n"
      "  kelo release [id]             end one hold, or all\n"
      "  kelo wake-at HH:MM [minutes]  wake from sleep then and stay awake a while (off cancels)\n"
      "  kelo check-in 0|15|30|60      while asleep with the lid shut, wake this often to pick up "
      "a wake from the phone\n"
      "  kelo preset max_battery | balanced | full_speed\n"
      "  kelo rule <app> leave | slow | pause | default\n"
      "  kelo watch <app> [--remove]   an app that keeps it awake while busy (blender, ffmpeg…)\n"
      "  kelo set <key> <value>        change any setting\n"
      "  kelo settings                 every setting, its value, allowed values and what it does\n"
      "  kelo power                    power use now and which setting would cut it\n"
      "  kelo energy                   apps using the most CPU, and what closing the lid does to "
      "each\n"
      "  kelo config                   where the settings file is\n"
      "  kelo sleep                    let it sleep now (agents wait until the lid opens again)\n"
      "  kelo login on|off             open Kelo when you log in (off stops it)\n"
      "  kelo phone                    phone control: on or off, paired, its relay and phone page\n"
      "  kelo phone on | off           turn phone control on or off (the key stays)\n"
      "  kelo phone pair [--new-key]   pair a phone: its link and QR code (a new key unpairs all)\n"
      "  kelo phone page <address>     the https address of the phone page, or default\n"
      "  kelo mcp                      run as an MCP server (stdio) for Claude Code, Codex, "
      "Gemini…\n"
      "  kelo mcp-setup                print the commands that add Kelo to your agents\n"
      "  kelo connect [claude|codex]   add Kelo's MCP server to Claude Code and Codex\n"
      "  kelo prompt                   the prompt that has your agent set Kelo up with you\n"
      "\n"
      "  kelo doctor                   health check: what Kelo has changed, watchdog, journals\n"
      "  kelo rescue                   put every app and setting Kelo changed back, even if the "
      "app is stuck\n"
      "  kelo install                  register the watchdog (done automatically on first launch)\n"
      "  kelo uninstall                put everything back, then remove the watchdog and login "
      "item\n";
  // The comparison covers order, spacing and the blank line before the last group, not just which
  // commands are present.
  EXPECT_EQ(help_listing(), expected);
}

// The name is the word a user types, so a duplicate would make a lookup by name ambiguous, and a
// synopsis with another word would teach a command that does not match its entry.
TEST(CommandTable, EachCommandIsListedOnceWithItsWordFirstInTheSynopsis) {
  std::set<std::string_view> names;
  for (const CommandInfo& command : command_table()) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    // status is what a bare kelo runs, so its synopsis need not contain the word.
    if (command.name != "status") {
      EXPECT_TRUE(command.synopsis.starts_with("kelo " + std::string(command.name)))
          << command.synopsis;
    }
  }
}

}  // namespace
}  // namespace kelo::cli
