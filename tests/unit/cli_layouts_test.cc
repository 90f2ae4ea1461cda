/*
 * Checks the text the command line prints for replies, one layout at a time. Each row pairs a
 * layout with a reply written as JSON text; expect_layouts parses it, gives both to reply_text and
 * compares the whole output. Line breaks, spacing and column padding are therefore part of what is
 * checked. Many rows leave members out or set them to null, because the layouts have to print
 * something sensible for a partial reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/layouts.h"

namespace kelo::cli {
namespace {

// One row: reply is JSON source text and expected is the complete output, final newline included.
// The name is shown only when the row fails.
struct LayoutCase {
  const char* name;
  Layout layout;
  const char* reply;
  const char* expected;
};

// Runs the rows in order and carries on after a mismatch, since EXPECT does not end the test. The
// trace and the echoed reply tell which row of the table failed.
void expect_layouts(const std::vector<LayoutCase>& cases) {
  for (const LayoutCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reply_text(row.layout, Json::parse(row.reply)), row.expected)
        << "reply: " << row.reply;
  }
}

// A line appears only when its data does, so an empty reply prints nothing. On the charger the
// estimate is dropped, even though the row sends 3 hours; off it, 2.5 becomes 2 h 30 min and 120
// is cut to 99+. A battery without on_power counts as draining. Percentages keep a fraction only
// if they have one: 55, but 42.5. An agent with an empty project prints like one with no project.
TEST(CliLayouts, Status) {
  expect_layouts({
      {"status line only", Layout::status, R"({"status":"Idle"})", "Idle\n"},
      {"nothing known", Layout::status, R"({})", ""},
      {"battery on the charger", Layout::status,
       R"({"status":"Awake","battery":{"percent":80,"on_power":true},"hours_left_closed":3})",
       "Awake\nBattery 80% · plugged in\n"},
      {"battery draining, hours and minutes", Layout::status,
       R"({"battery":{"percent":55,"on_power":false},"hours_left_closed":2.5})",
       "Battery 55% · ≈2 h 30 min left with the lid closed\n"},
      {"battery lasting 99 hours or more", Layout::status,
       R"({"battery":{"percent":100},"hours_left_closed":120})",
       "Battery 100% · ≈99+ h left with the lid closed\n"},
      {"battery without an estimate", Layout::status,
       R"({"battery":{"percent":42.5},"hours_left_closed":null})", "Battery 42.5%\n"},
      {"warning after the battery", Layout::status,
       R"({"status":"Awake","warning":"Hot","battery":{"percent":9,"on_power":true}})",
       "Awake\nBattery 9% · plugged in\nHot\n"},
      {"agents: working in a project, idle, tracked only, empty project", Layout::status,
       R"({"watching":[
            {"name":"Claude Code","project":"kelo","working":true,"cpu_percent":12.5},
            {"name":"Codex","working":false},
            {"name":"Gemini","project":"","working":true,"cpu_percent":3,"keeps_awake":false}]})",
       "  Claude Code in kelo: working (12.5% CPU)\n"
       "  Codex: idle\n"
       "  Gemini: working (3% CPU) · tracked only\n"},
      {"holds", Layout::status,
       R"({"holds":[{"id":"h1","reason":"Running make"},{"id":"h2","reason":"demo"}]})",
       "  hold h1: Running make\n  hold h2: demo\n"},
  });
}

// A missing status reads as Done, even when the reply is an array and has no members at all. The
// released count picks the wording: 0 gives "no holds", 1 the singular, 3 the plural, and a
// missing count leaves the number out.
TEST(CliLayouts, HoldReleaseConfigAndPlain) {
  expect_layouts({
      {"hold", Layout::hold, R"({"hold":{"id":"h3"},"status":"Awake"})",
       "Holding (id h3). Awake\n"},
      {"hold without status says Done", Layout::hold, R"({"hold":{"id":"h3"}})",
       "Holding (id h3). Done\n"},
      {"released none", Layout::release, R"({"released":0,"status":"Idle"})",
       "Released no holds. Idle\n"},
      {"released one", Layout::release, R"({"released":1,"status":"Idle"})",
       "Released 1 hold. Idle\n"},
      {"released several", Layout::release, R"({"released":3,"status":"Idle"})",
       "Released 3 holds. Idle\n"},
      {"released count missing", Layout::release, R"({"status":"Idle"})", "Released holds. Idle\n"},
      {"config path", Layout::config, R"({"path":"/home/a/.config/kelo/config.json"})",
       "/home/a/.config/kelo/config.json\n"},
      {"plain status", Layout::plain, R"({"ok":true,"status":"Mode: auto"})", "Mode: auto\n"},
      {"plain without status", Layout::plain, R"({"ok":true})", "Done\n"},
      {"plain reply that is no object", Layout::plain, R"([1,2])", "Done\n"},
  });
}

// Booleans print as on and off, the words the set command is given, and a note follows the
// description in brackets. The closing help line is printed even with no settings, where a missing
// file path shows as null.
TEST(CliLayouts, Settings) {
  expect_layouts({
      {"choices, note, booleans as on/off", Layout::settings,
       R"({"settings":[
            {"key":"mode","value":"auto","allowed":["auto","always","off"],
             "description":"When to keep awake"},
            {"key":"heatGuard","value":true,"description":"Stop when hot","note":"recommended"},
            {"key":"batteryFloor","value":15,"description":"Lowest charge"}],
          "config_file":"/c/config.json"})",
       "mode = auto   [auto|always|off]\n"
       "    When to keep awake\n"
       "heatGuard = on\n"
       "    Stop when hot (recommended)\n"
       "batteryFloor = 15\n"
       "    Lowest charge\n"
       "Change with: kelo set <key> <value>. Per-app rules: kelo rule <app> leave|slow|pause. "
       "File: /c/config.json\n"},
      {"no settings, no file", Layout::settings, R"({})",
       "Change with: kelo set <key> <value>. Per-app rules: kelo rule <app> leave|slow|pause. "
       "File: null\n"},
  });
}

// An active suspect gets a bullet, and a fix line only when it names a setting and a suggestion;
// true is written as on. An inactive one gets a tick and no fix, though its row suggests one.
// Energy rounds to one decimal, 23.44 to 23.4, prints an unknown share as 0.0, and pads the names
// so that the last column lines up.
TEST(CliLayouts, PowerAndEnergy) {
  expect_layouts({
      {"active suspect with a fix, fixed suspect, active suspect without one", Layout::power,
       R"({"system_watts":7.5,"source":"battery","suspects":[
            {"active":true,"title":"Screen on","setting":"screenOff","suggested":true},
            {"active":false,"title":"Power saver","setting":"lowPowerWhileClosed",
             "suggested":true},
            {"active":true,"title":"Busy app","setting":null,"suggested":null}]})",
       "Using 7.5 W now (battery).\n"
       "• Screen on\n"
       "    fix: kelo set screenOff on\n"
       "✓ Power saver\n"
       "• Busy app\n"},
      {"watts unknown", Layout::power, R"({"system_watts":null,"source":"estimate"})",
       "Using unknown W now (estimate).\n"},
      {"apps in columns", Layout::energy,
       R"({"apps":[{"name":"firefox","cpu_percent":23.44,"while_closed":"slowed"},
                   {"name":"slack","cpu_percent":null,"while_closed":"paused"}]})",
       "  23.4%  firefox                  lid closed: slowed\n"
       "   0.0%  slack                    lid closed: paused\n"},
      {"no apps", Layout::energy, R"({"apps":[]})", ""},
  });
}

}  // namespace
}  // namespace kelo::cli
