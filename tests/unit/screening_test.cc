/*
 * Seals command texts with a phone key, passes them to screen_message at a chosen clock time and
 * checks the verdict: run, refuse with an error text, or drop. The fixture's key, topics and
 * CheckMemories are shared by the calls within a test, so an accepted id or a used-up rate slot
 * affects the calls after it, and their order matters. The table of single messages avoids this by
 * using new memories for each row. Time is passed in as a number, so hours can go by without
 * waiting. The last test covers the reply that is built from a result.
 */
#include "remote/screening.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using Verdict = Screened::Verdict;

// The raw JSON texts below spell this number out as 1700000000, so changing it here means changing
// them too.
constexpr std::uint64_t kNow = 1'700'000'000;

// Byte i is seed + 3 * i, cut to eight bits, so seed 7 gives 7, 10, 13 and so on. The key is the
// same on each run, and another seed gives another key.
PhoneKey test_key(std::uint8_t seed = 7) {
  PhoneKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(seed + i * 3);
  }
  return key;
}

// GoogleTest builds a new fixture for each TEST_F, so the memories start empty in every test and
// last until its end.
class ScreeningTest : public ::testing::Test {
 protected:
  // Takes raw text rather than Json so that tests can also seal what does not parse. If sealing
  // fails, the expectation is recorded and an empty text is returned, so the caller carries on
  // without reading a missing value.
  std::string seal_text(std::string_view plaintext) const {
    auto sealed = seal_message(key_, topics_.command, plaintext);
    EXPECT_TRUE(sealed);
    return sealed.value_or("");
  }
  std::string seal(const Json& command) const { return seal_text(command.dump()); }

  static Json command(std::string_view cmd, std::string_view n, std::uint64_t t) {
    return Json{{"n", n}, {"t", t}, {"cmd", cmd}};
  }

  // The clock is separate from the timestamp inside the command, which lets a test send the same
  // sealed text again at a later time.
  Screened screen(const std::string& sealed, std::uint64_t now = kNow) {
    return screen_message(sealed, key_, topics_.command, memories_, now);
  }

  PhoneKey key_ = test_key();
  // Derived from key_, so key_ has to be declared first: members are initialised in the order of
  // declaration.
  PhoneTopics topics_ = phone_topics(key_);
  CheckMemories memories_;
};

// Rows sit on both sides of each limit. An ordinary command may be 300 s old but not 301 s, and a
// clock 60 s ahead is accepted where 61 s is refused. Only wake has the longer limit of about
// three hours, so 10799 s passes and 10801 s does not.
TEST_F(ScreeningTest, OneMessageOnFreshMemories) {
  struct Case {
    const char* name;
    std::string plaintext;
    Verdict verdict;
    std::string error;
    std::optional<std::string> id;
  };
  auto text = [](std::string_view cmd, std::string_view n, std::uint64_t t) {
    return command(cmd, n, t).dump();
  };
  // 64 bytes is the longest id accepted; adding the "y" below makes it 65.
  const std::string id64(64, 'x');
  // Time is judged before the id: an empty id that is also 301 s old is dropped, not refused as a
  // bad id. A refusal still carries the id when that was usable, as in the rows without a valid
  // timestamp.
  const Case cases[] = {
      {"301 s old is dropped", text("panel", "a", kNow - 301), Verdict::drop, "", "a"},
      {"300 s old is accepted", text("panel", "a", kNow - 300), Verdict::run, "", "a"},
      {"a wake 3 h - 1 s old is accepted", text("wake", "a", kNow - 10799), Verdict::run, "", "a"},
      {"a wake 3 h + 1 s old is dropped", text("wake", "a", kNow - 10801), Verdict::drop, "", "a"},
      {"only the exact word wake waits longer", text("wake_at", "a", kNow - 301), Verdict::drop, "",
       "a"},
      {"61 s ahead is refused", text("panel", "a", kNow + 61), Verdict::refuse,
       "from the future (check the phone's clock)", "a"},
      {"60 s ahead is accepted", text("panel", "a", kNow + 60), Verdict::run, "", "a"},
      {"no timestamp", R"({"n":"a","cmd":"panel"})", Verdict::refuse, "no timestamp", "a"},
      {"a text timestamp", R"({"n":"a","t":"1700000000","cmd":"panel"})", Verdict::refuse,
       "no timestamp", "a"},
      {"a negative timestamp", R"({"n":"a","t":-1,"cmd":"panel"})", Verdict::refuse, "no timestamp",
       "a"},
      {"a fractional timestamp", R"({"n":"a","t":1700000000.5,"cmd":"panel"})", Verdict::refuse,
       "no timestamp", "a"},
      {"an array is an object without keys", "[1700000000]", Verdict::refuse, "no timestamp",
       std::nullopt},
      {"no id", R"({"t":1700000000,"cmd":"panel"})", Verdict::refuse, "bad id", std::nullopt},
      {"an empty id", text("panel", "", kNow), Verdict::refuse, "bad id", std::nullopt},
      {"a 65-byte id", text("panel", id64 + "y", kNow), Verdict::refuse, "bad id", std::nullopt},
      {"a numeric id", R"({"n":5,"t":1700000000,"cmd":"panel"})", Verdict::refuse, "bad id",
       std::nullopt},
      {"a 64-byte id", text("panel", id64, kNow), Verdict::run, "", id64},
      {"too old wins over a bad id", text("panel", "", kNow - 301), Verdict::drop, "",
       std::nullopt},
      {"quit is not allowed", text("quit", "a", kNow), Verdict::refuse,
       "quit isn't allowed from the phone", "a"},
      {"a command word that isn't text", R"({"n":"a","t":1700000000,"cmd":7})", Verdict::refuse,
       "7 isn't allowed from the phone", "a"},
      {"not JSON", "panel please", Verdict::drop, "", std::nullopt},
      {"not UTF-8", "{\"n\":\"a\",\"t\":1700000000,\"cmd\":\"panel\",\"x\":\"\xff\"}",
       Verdict::drop, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Most rows reuse the id "a", which shared memories would drop as a repeat after the first
    // accepted row.
    CheckMemories fresh;
    const Screened got = screen_message(seal_text(c.plaintext), key_, topics_.command, fresh, kNow);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
    // For a drop, the id and the time are left unchecked, so the id column of those rows has no
    // effect.
    if (got.verdict != Verdict::drop) {
      EXPECT_EQ(got.id, c.id) << c.name;
      EXPECT_EQ(got.screened_at, kNow) << c.name;
    }
  }
}

TEST_F(ScreeningTest, RunGivesTheCommandAndItsArguments) {
  Json with_args = command("mode", "m1", kNow);
  with_args["args"] = Json{{"mode", "always"}};
  Screened got = screen(seal(with_args));
  ASSERT_EQ(got.verdict, Verdict::run);
  EXPECT_EQ(got.command, "mode");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(got.arguments, (Json{{"mode", "always"}}));

  // Arguments that are a list instead of an object do not stop the command: it runs with an empty
  // object in their place.
  Json list_args = command("panel", "m2", kNow);
  list_args["args"] = Json::array({1, 2});
  got = screen(seal(list_args));
  ASSERT_EQ(got.verdict, Verdict::run);
  EXPECT_EQ(got.arguments, Json::object());
}

// The five texts fail for different reasons: another key, the right key with the reply topic, text
// that is not base64, an empty text, and a sealed text that has lost its first four characters.
TEST_F(ScreeningTest, WhatDoesNotOpenIsDropped) {
  const std::string plain = command("panel", "a", kNow).dump();
  auto other_key = seal_message(test_key(99), topics_.command, plain);
  auto reply_topic = seal_message(key_, topics_.reply, plain);
  // Stops the test here if either sealing failed, because both results are dereferenced below.
  ASSERT_TRUE(other_key && reply_topic);
  for (const std::string& sealed : {*other_key, *reply_topic, std::string("not base64!"),
                                    std::string(), seal_text(plain).substr(4)}) {
    EXPECT_EQ(screen(sealed).verdict, Verdict::drop) << sealed;
  }
  // Nothing dropped this way is remembered.
  EXPECT_TRUE(memories_.lock()->seen_ids.empty());
  EXPECT_TRUE(memories_.lock()->accept_times.empty());
  // The same id "a" still runs, which it could not do if one of the failed attempts had taken it.
  EXPECT_EQ(screen(seal_text(plain)).verdict, Verdict::run);
}

TEST_F(ScreeningTest, RepeatsAreDroppedWhoeverSealedThem) {
  // The sealed text is kept so that exactly the same bytes can be sent twice.
  const std::string sealed = seal(command("panel", "same", kNow));
  EXPECT_EQ(screen(sealed).verdict, Verdict::run);
  EXPECT_EQ(screen(sealed, kNow + 1).verdict, Verdict::drop);
  // A fresh sealing of the same id is the same command.
  EXPECT_EQ(screen(seal(command("mode", "same", kNow)), kNow + 2).verdict, Verdict::drop);
  // A wake may come back for three hours, so its id is kept a little longer than that.
  const std::string wake = seal(command("wake", "w", kNow));
  EXPECT_EQ(screen(wake).verdict, Verdict::run);
  EXPECT_EQ(screen(wake, kNow + 10800).verdict, Verdict::drop);
  // The two ids are "same" and "w"; the three dropped repeats added nothing.
  EXPECT_EQ(memories_.lock()->seen_ids.size(), 2u);
  // Later, old ids are forgotten rather than kept for ever.
  EXPECT_EQ(screen(seal(command("panel", "late", kNow + 10861)), kNow + 10861).verdict,
            Verdict::run);
  // At 10861 s, which is 61 s beyond the three hours, both ids accepted at kNow are gone and only
  // the new one is left. The size is asserted first because front() needs an element.
  ASSERT_EQ(memories_.lock()->seen_ids.size(), 1u);
  EXPECT_EQ(memories_.lock()->seen_ids.front().first, "late");
}

// Thirty slots are filled in two groups: c0 and c1 at kNow, then c2 to c29 at kNow + 30. The split
// makes the first two leave the window before the other 28.
TEST_F(ScreeningTest, ThirtyCommandsAMinuteAndOnlyAcceptedOnesCount) {
  std::size_t sent = 0;
  // The counter goes up with every id handed out, so the loop below relies on next_id being called
  // only for messages that take a slot.
  auto next_id = [&] { return "c" + std::to_string(sent++); };
  const std::string first = seal(command("panel", next_id(), kNow));
  ASSERT_EQ(screen(first).verdict, Verdict::run);
  // Refusals before acceptance leave the count alone.
  EXPECT_EQ(screen(seal_text(R"({"n":"x","cmd":"panel"})")).error, "no timestamp");
  EXPECT_EQ(screen(seal(command("panel", "", kNow))).error, "bad id");
  EXPECT_EQ(screen(seal(command("panel", "f", kNow + 61))).error,
            "from the future (check the phone's clock)");
  // A repeat and a message that is too old are dropped, and neither takes a slot.
  EXPECT_EQ(screen(first).verdict, Verdict::drop);
  EXPECT_EQ(screen(seal(command("panel", "old", kNow - 400))).verdict, Verdict::drop);
  // A command that is not allowed counts.
  const std::string quit_id = next_id();
  EXPECT_EQ(screen(seal(command("quit", quit_id, kNow))).error,
            "quit isn't allowed from the phone");
  // Two slots are used by now, the first panel and the quit, so this sends 28 more to reach 30.
  while (sent < 30) {
    ASSERT_EQ(screen(seal(command("panel", next_id(), kNow + 30)), kNow + 30).verdict, Verdict::run)
        << sent;
  }
  // This is c30. It is kept by name because the same id has to work once there is room again.
  const std::string refused_id = next_id();
  const std::string thirty_first = seal(command("panel", refused_id, kNow + 30));
  EXPECT_EQ(screen(thirty_first, kNow + 30).error, "too many commands, wait a minute");

  // 61 s on, the first two have left the window: two more fit, and the refused id was not taken.
  EXPECT_EQ(screen(seal(command("panel", refused_id, kNow + 61)), kNow + 61).verdict, Verdict::run);
  EXPECT_EQ(screen(seal(command("panel", next_id(), kNow + 61)), kNow + 61).verdict, Verdict::run);
  // The 28 commands from kNow + 30 plus the two just accepted make 30 again, so a third one does
  // not fit.
  EXPECT_EQ(screen(seal(command("panel", next_id(), kNow + 61)), kNow + 61).error,
            "too many commands, wait a minute");
  // The not-allowed command's id stays taken.
  EXPECT_EQ(screen(seal(command("panel", quit_id, kNow + 61)), kNow + 61).verdict, Verdict::drop);
}

// Comparing the dumped text also fixes the key order: the reply's own keys come first, then "re"
// and "t". Without an id, "re" is left out rather than written as null.
TEST(PhoneReply, AddsTheIdAndTheScreeningTime) {
  EXPECT_EQ(phone_reply(Json{{"ok", true}, {"panel", {{"mode", "auto"}}}}, "abc", 42).dump(),
            R"({"ok":true,"panel":{"mode":"auto"},"re":"abc","t":42})");
  EXPECT_EQ(phone_reply(Json{{"ok", false}, {"error", "bad id"}}, std::nullopt, 42).dump(),
            R"({"ok":false,"error":"bad id","t":42})");
}

}  // namespace
}  // namespace kelo
