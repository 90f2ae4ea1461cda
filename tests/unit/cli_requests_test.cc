/*
 * Checks how the words typed after the program name become a request for the engine.
 * parse_command_line splits off the command and the --json flag, then plan_request turns the
 * command and its remaining words into a request name, JSON arguments, a reply layout and a
 * timeout. Planning has three outcomes, and the tests cover each: a plan, an error sentence for
 * bad arguments, or nothing for a command that is not planned here. No request is sent, so the
 * tests need no engine.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/requests.h"

namespace kelo::cli {
namespace {

/// Plans the request of a command line given as words after the program name.
std::optional<Result<RequestPlan>> plan_words(const std::vector<std::string>& words) {
  // Both steps run, as a plan depends on what the first one removes: --json is gone from line.rest
  // before the arguments are read. The outer optional is empty for a command with no plan; the
  // inner Result holds the plan or the error.
  const CommandLine line = parse_command_line(words);
  return plan_request(line.command, line.rest);
}

// Brackets each word so that a failure shows where words begin and end: "two words" as one
// argument gives [two words], as two arguments [two] [words].
std::string shown(const std::vector<std::string>& words) {
  std::string text = "kelo";
  for (const auto& word : words) {
    text += " [" + word + "]";
  }
  return text;
}

// Covers the planned commands with their spellings and defaults. Some commands travel under
// another name: check-in becomes set, settings becomes schema and sleep becomes sleep_now. Lengths
// with units become minutes, so 2h is 120 and 1h30m is 90. For hold, only the first word can be
// the length and the rest is joined into the reason; "deploy 10" starts with a plain word, so all
// of it is the reason and minutes stays null.
TEST(CliRequests, PlansTheRequestOfEachCommand) {
  // The arguments are kept as JSON text and parsed for the comparison, so a null member such as
  // "minutes":null must really be present in the plan.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* request;
    const char* arguments;
    Layout layout;
  };
  // Rows with more words than the command uses pin down which extras are dropped: status ignores
  // "x", and watch ignores "other" after the app.
  const Case cases[] = {
      {"no words is status", {}, "status", "{}", Layout::status},
      {"status ignores extra words", {"status", "x"}, "status", "{}", Layout::status},
      {"on", {"on"}, "mode", R"({"mode":"always","minutes":null})", Layout::plain},
      {"on for minutes", {"on", "30"}, "mode", R"({"mode":"always","minutes":30})", Layout::plain},
      {"on for a fraction",
       {"on", "1.5"},
       "mode",
       R"({"mode":"always","minutes":1.5})",
       Layout::plain},
      {"on for minutes with a unit",
       {"on", "90m"},
       "mode",
       R"({"mode":"always","minutes":90})",
       Layout::plain},
      {"auto", {"auto"}, "mode", R"({"mode":"auto"})", Layout::plain},
      {"off", {"off"}, "mode", R"({"mode":"off"})", Layout::plain},
      {"hold",
       {"hold"},
       "hold",
       R"({"minutes":null,"reason":"Held from the command line"})",
       Layout::hold},
      {"hold for minutes with a reason of several words",
       {"hold", "45", "long", "build"},
       "hold",
       R"({"minutes":45,"reason":"long build"})",
       Layout::hold},
      {"hold for hours with a reason",
       {"hold", "2h", "nightly", "build"},
       "hold",
       R"({"minutes":120,"reason":"nightly build"})",
       Layout::hold},
      {"hold for hours and minutes",
       {"hold", "1h30m"},
       "hold",
       R"({"minutes":90,"reason":"Held from the command line"})",
       Layout::hold},
      {"hold with a reason that starts with a word",
       {"hold", "deploy", "10"},
       "hold",
       R"({"minutes":null,"reason":"deploy 10"})",
       Layout::hold},
      {"release all", {"release"}, "release", R"({"id":null})", Layout::release},
      {"release one", {"release", "h2"}, "release", R"({"id":"h2"})", Layout::release},
      {"wake-at",
       {"wake-at", "07:30"},
       "wake_at",
       R"({"time":"07:30","minutes":null})",
       Layout::plain},
      {"wake_at with minutes",
       {"wake_at", "off", "20"},
       "wake_at",
       R"({"time":"off","minutes":20})",
       Layout::plain},
      {"wake-at for an hour",
       {"wake-at", "07:30", "1h"},
       "wake_at",
       R"({"time":"07:30","minutes":60})",
       Layout::plain},
      {"check-in",
       {"check-in", "15"},
       "set",
       R"({"key":"check_in_minutes","value":15})",
       Layout::plain},
      {"check_in",
       {"check_in", "0"},
       "set",
       R"({"key":"check_in_minutes","value":0})",
       Layout::plain},
      {"preset", {"preset", "balanced"}, "preset", R"({"preset":"balanced"})", Layout::plain},
      {"rule",
       {"rule", "slack", "pause"},
       "rule",
       R"({"app":"slack","rule":"pause"})",
       Layout::plain},
      {"watch",
       {"watch", "blender"},
       "watch",
       R"({"app":"blender","remove":false})",
       Layout::plain},
      {"watch --remove before the app",
       {"watch", "--remove", "ffmpeg", "other"},
       "watch",
       R"({"app":"ffmpeg","remove":true})",
       Layout::plain},
      {"set joins the value's words",
       {"set", "ntfyTopic", "two", "words"},
       "set",
       R"({"key":"ntfyTopic","value":"two words"})",
       Layout::plain},
      {"settings", {"settings"}, "schema", "{}", Layout::settings},
      {"phone", {"phone"}, "phone", R"({"action":"show"})", Layout::phone},
      {"phone off", {"phone", "off"}, "phone", R"({"action":"off"})", Layout::phone},
      {"phone pair",
       {"phone", "pair"},
       "phone",
       R"({"action":"pair","new_key":false})",
       Layout::phone_pairing},
      {"phone pair with a new key",
       {"phone", "pair", "--new-key"},
       "phone",
       R"({"action":"pair","new_key":true})",
       Layout::phone_pairing},
      {"phone page",
       {"phone", "page", "https://kelo.example/p"},
       "phone",
       R"({"action":"page","page":"https://kelo.example/p"})",
       Layout::phone},
      {"phone page default",
       {"phone", "page", "default"},
       "phone",
       R"({"action":"page","page":null})",
       Layout::phone},
      {"power", {"power"}, "power", "{}", Layout::power},
      {"energy", {"energy"}, "energy", "{}", Layout::energy},
      {"config", {"config"}, "config", "{}", Layout::config},
      {"sleep", {"sleep"}, "sleep_now", "{}", Layout::plain},
      {"--json before the command", {"--json", "power"}, "power", "{}", Layout::power},
      {"--json among the arguments",
       {"hold", "--json", "5"},
       "hold",
       R"({"minutes":5,"reason":"Held from the command line"})",
       Layout::hold},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.name) + ": " + shown(row.words));
    auto planned = plan_words(row.words);
    // These are ASSERTs because the plan is dereferenced below: first that the command has a plan
    // at all, then that it is not an error.
    ASSERT_TRUE(planned.has_value());
    ASSERT_TRUE(planned->has_value()) << planned->error().message;
    const RequestPlan& plan = **planned;
    EXPECT_EQ(plan.request, row.request);
    EXPECT_EQ(plan.arguments, Json::parse(row.arguments)) << plan.arguments.dump();
    EXPECT_EQ(plan.layout, row.layout);
    // Ten seconds is the timeout for every row, including those that change nothing.
    EXPECT_EQ(plan.timeout, std::chrono::seconds(10));
  }
}

// The plan is made from the real clock, so the exact number of minutes differs from run to run and
// only its type and range can be checked. The hours include one-digit and HH:MM forms and both
// ends of the day, 0 and 23:59.
TEST(CliRequests, OnUntilAnHourAsksForTheMinutesLeftUntilThen) {
  for (const char* hour : {"7", "07:00", "23:59", "0"}) {
    SCOPED_TRACE(hour);
    auto planned = plan_words({"on", "until", hour});
    ASSERT_TRUE(planned.has_value());
    ASSERT_TRUE(planned->has_value()) << planned->error().message;
    // Both references point into planned, which has to stay alive and unchanged until the last
    // check of the loop.
    const Json& arguments = (*planned)->arguments;
    const Json& minutes = arguments["minutes"];
    EXPECT_EQ(arguments["mode"], "always");
    ASSERT_TRUE(minutes.is_number_integer());
    // Always ahead, and at most a day ahead (25 hours on the day the clocks go back).
    EXPECT_GE(minutes.get<long>(), 1);
    EXPECT_LE(minutes.get<long>(), 25 * 60);
  }
}

// Each refusal must give the exact sentence the user reads. A wrong number or kind of words gets
// the bare usage line; a word that was meant as a length gets a longer sentence that quotes it,
// states the limit and ends with the same usage line.
TEST(CliRequests, RefusesBadArgumentsWithTheirUsage) {
  constexpr std::string_view kHold = "usage: kelo hold [minutes] [reason]";
  constexpr std::string_view kOn = "usage: kelo on [minutes | until <hour>]";
  constexpr std::string_view kWakeAt = "usage: kelo wake-at HH:MM [minutes] | off";
  const std::string kPhoneUsage =
      "usage: kelo phone [on | off | pair [--new-key] | page <https-address> | page default]";
  // A word meant as a length that is not one is named, never taken as a reason or as no end.
  auto not_a_length = [](std::string_view word, std::string_view most, std::string_view usage) {
    // The limit is a parameter because it differs by command: 168 h, a week, for hold and on, but
    // 24 h for wake-at.
    return fmt::format(
        "\"{}\" isn't a length of time Kelo takes: give minutes (90) or hours and minutes (2h, "
        "1h30m), more than 0 and at most {}. {}",
        word, most, usage);
  };
  // Each word begins with a digit or a sign, so it is read as an attempt at a length and refused.
  // Were it passed on as a reason, "hold -5 nightly build" would make a hold with no end. 20000 is
  // well formed but above the limit of 168 h, which is 10080 minutes.
  const std::string hold_lengths[] = {"-5", "0", "2x", "1h90m", "20000", "1e3", "+5"};
  for (const std::string& word : hold_lengths) {
    SCOPED_TRACE(word);
    auto planned = plan_words({"hold", word, "nightly", "build"});
    ASSERT_TRUE(planned.has_value());
    ASSERT_FALSE(planned->has_value()) << planned->value().arguments.dump();
    EXPECT_EQ(planned->error().message, not_a_length(word, "168 h", kHold));
  }

  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // "soon" and "inf" do not look like numbers, so on answers with its usage, while "-5" and "0"
  // get the length sentence. For wake-at even "x" gets that sentence, as a second word there can
  // only be a length. After until, a missing hour, an hour of 24, a minute of 60, a one-digit
  // minute and a three-digit hour share one sentence.
  const Case cases[] = {
      {{"on", "soon"}, "usage: kelo on [minutes | until <hour>]"},
      {{"on", "-5"}, not_a_length("-5", "168 h", kOn)},
      {{"on", "0"}, not_a_length("0", "168 h", kOn)},
      {{"on", "30", "more"}, "usage: kelo on [minutes | until <hour>]"},
      {{"on", "inf"}, "usage: kelo on [minutes | until <hour>]"},
      {{"on", "until", "7", "30"}, "usage: kelo on [minutes | until <hour>]"},
      {{"on", "until"}, "use an hour like 7 or 07:00"},
      {{"on", "until", "24"}, "use an hour like 7 or 07:00"},
      {{"on", "until", "7:60"}, "use an hour like 7 or 07:00"},
      {{"on", "until", "7:5"}, "use an hour like 7 or 07:00"},
      {{"on", "until", "007"}, "use an hour like 7 or 07:00"},
      {{"on", "until", "seven"}, "use an hour like 7 or 07:00"},
      {{"wake-at"}, "usage: kelo wake-at HH:MM [minutes] | off"},
      {{"wake-at", "07:00", "x"}, not_a_length("x", "24 h", kWakeAt)},
      {{"wake-at", "07:00", "25h"}, not_a_length("25h", "24 h", kWakeAt)},
      {{"wake-at", "07:00", "5", "6"}, "usage: kelo wake-at HH:MM [minutes] | off"},
      {{"check-in"}, "usage: kelo check-in 0 | 15 | 30 | 60"},
      {{"check-in", "15", "30"}, "usage: kelo check-in 0 | 15 | 30 | 60"},
      {{"check-in", "often"}, "usage: kelo check-in 0 | 15 | 30 | 60"},
      {{"preset"}, "usage: kelo preset max_battery | balanced | full_speed"},
      {{"rule", "slack"}, "usage: kelo rule <app> leave | slow | pause | default"},
      {{"watch"}, "usage: kelo watch <app> [--remove]"},
      {{"watch", "--remove"}, "usage: kelo watch <app> [--remove]"},
      {{"set", "mode"}, "usage: kelo set <key> <value>"},
      {{"phone", "pair", "--new"}, kPhoneUsage},
      {{"phone", "page"}, kPhoneUsage},
      {{"phone", "on", "now"}, kPhoneUsage},
      {{"phone", "unpair"}, kPhoneUsage},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(shown(row.words));
    auto planned = plan_words(row.words);
    ASSERT_TRUE(planned.has_value());
    // If a plan comes back where an error was expected, its arguments are printed to show what the
    // words were taken for.
    ASSERT_FALSE(planned->has_value()) << planned->value().arguments.dump();
    EXPECT_EQ(planned->error().message, row.error);
  }
}

// An empty optional is not an error; it tells the caller that the command is handled elsewhere. A
// misspelt word such as "statu" gives the same result, so plan_request alone does not report
// unknown commands.
TEST(CliRequests, LeavesOtherCommandsToTheirOwnCode) {
  for (const char* command : {"run", "mcp", "connect", "doctor", "rescue", "help", "statu"}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(plan_words({command}).has_value());
  }
}

// --json is taken out wherever it stands, except after the first -- of run, where the words belong
// to the program being started. In "--json run --json -- -- x" both flags are removed and both --
// are kept in rest. For set, -- has no such meaning, so a --json after it still counts as the
// flag. With no command word, the command is status.
TEST(CliCommandLine, SortsCommandRestAndJson) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    CommandLine expected;
  };
  // The expected values are listed in the order command, rest, json_output.
  const Case cases[] = {
      {"nothing", {}, {"status", {}, false}},
      {"only --json", {"--json"}, {"status", {}, true}},
      {"--json after the arguments", {"hold", "5", "--json"}, {"hold", {"5"}, true}},
      {"run keeps --json after --",
       {"run", "--", "tool", "--json"},
       {"run", {"--", "tool", "--json"}, false}},
      {"run takes --json before --",
       {"--json", "run", "--json", "--", "--", "x"},
       {"run", {"--", "--", "x"}, true}},
      {"-- of another command is an argument", {"set", "--", "--json"}, {"set", {"--"}, true}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const CommandLine line = parse_command_line(row.words);
    EXPECT_EQ(line.command, row.expected.command);
    EXPECT_EQ(line.rest, row.expected.rest);
    EXPECT_EQ(line.json_output, row.expected.json_output);
  }
}

}  // namespace
}  // namespace kelo::cli
