/*
 * Covers the session history from file to text. Stats loads records from stats.json, appends new
 * ones, keeps at most 400 and writes the file back, while history_line turns one record into a
 * line for display. Most Stats tests write the file by hand and load it; some then open a second
 * Stats on the same folder to compare memory with disk. Damage is handled at two levels: a bad
 * record is skipped on its own, but a bad document gives no records at all. The display tests
 * depend on the TZ variable and set it themselves.
 */
#include "engine/sessions.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Only the date and the length vary, so a test can tell records apart by date. The default of 10
// minutes is well above the shortest length recorded.
SessionRecord record_at(std::uint64_t date, double minutes = 10) {
  return SessionRecord{date, minutes, 90u, 80u, "Codex", true};
}

TEST(Stats, KeepsTheNewest400AndSkipsShortSessions) {
  testing::TempDir dir;
  // Given a file with 400 records.
  Json sessions = Json::array();
  // The dates run from 1000 to 1399, oldest first, which is the order the trimming below relies
  // on.
  for (std::uint64_t i = 0; i < 400; ++i) {
    sessions.push_back(session_record_to_json(record_at(1000 + i)));
  }
  Json document = Json::object();
  document["sessions"] = sessions;
  ASSERT_TRUE(write_json_file(dir / "stats.json", document));
  Stats stats(dir.path());
  stats.load();
  ASSERT_EQ(stats.records().size(), 400u);

  // A session under half a minute is not recorded.
  EXPECT_FALSE(stats.append(record_at(5000, 20.0 / 60), 5000));
  EXPECT_EQ(stats.records().size(), 400u);

  // The 401st record drops the oldest, in memory and on disk.
  EXPECT_TRUE(stats.append(record_at(5001, 0.5), 5001));
  // A length of exactly 0.5 minutes is recorded. The new record makes 401, so date 1000 goes and
  // 1001 becomes the first.
  ASSERT_EQ(stats.records().size(), 400u);
  EXPECT_EQ(stats.records().front().date, 1001u);
  EXPECT_EQ(stats.records().back().date, 5001u);
  // A second object has none of the first one's memory, so equal records prove that the file was
  // trimmed too.
  Stats reread(dir.path());
  reread.load();
  EXPECT_EQ(reread.records(), stats.records());
}

TEST(Stats, FileForm) {
  testing::TempDir dir;
  Stats stats(dir.path());
  // Appending works without a load and without an existing file. The text comparison below fixes
  // the key order, the indentation, the nulls for missing values and the lack of a final newline.
  ASSERT_TRUE(stats.append(SessionRecord{1700000000, 12.5, 85u, std::nullopt, std::nullopt, false},
                           1700000750));
  EXPECT_EQ(read_file(dir / "stats.json"),
            "{\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"date\": 1700000000,\n"
            "      \"closed_minutes\": 12.5,\n"
            "      \"start_percent\": 85,\n"
            "      \"end_percent\": null,\n"
            "      \"agent\": null,\n"
            "      \"slept\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // Minutes that are not finite are written as null and read back as not a number.
  auto endless = record_at(1);
  // JSON has no number for infinity, hence the null.
  endless.closed_minutes = std::numeric_limits<double>::infinity();
  const Json written = session_record_to_json(endless);
  EXPECT_TRUE(written["closed_minutes"].is_null());
  const auto read = session_record_from_json(written);
  ASSERT_TRUE(read);
  // NaN is not equal to itself, so isnan is needed here instead of a comparison.
  EXPECT_TRUE(std::isnan(read->closed_minutes));
}

TEST(Stats, BrokenFilesReadAsEmpty) {
  const std::string good =
      R"({"date": 1, "closed_minutes": 3, "start_percent": null, "end_percent": null,)"
      R"( "agent": "Build", "slept": true})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t records;
  };
  // A second "sessions" key makes the whole document count as broken, so even the good record in
  // the first list is lost. Unknown keys next to the list do no harm.
  const Case cases[] = {
      {"one record", R"({"sessions": [)" + good + "]}", 1},
      {"other keys are ignored", R"({"version": 3, "sessions": [)" + good + "]}", 1},
      {"sessions given twice", R"({"sessions": [)" + good + R"(], "sessions": []})", 0},
      {"no sessions", R"({"records": [)" + good + "]}", 0},
      {"not an object", "[" + good + "]", 0},
      {"not JSON", "{\"sessions\": [", 0},
      {"a record with a bad field", R"({"sessions": [{"date": -1}]})", 0},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "stats.json", c.text));
    Stats stats(dir.path());
    stats.load();
    EXPECT_EQ(stats.records().size(), c.records) << c.name;
  }
  // A folder without stats.json loads as an empty history.
  testing::TempDir empty;
  Stats missing(empty.path());
  missing.load();
  EXPECT_TRUE(missing.records().empty());
}

TEST(Stats, ABadRecordLosesOnlyItselfAndTheFileIsCopiedBeforeItIsRewritten) {
  // Doubled braces come out of fmt as single ones. The extra text goes in front of the final
  // "slept", which lets a caller make a record that names that key twice.
  auto record = [](int date, std::string_view extra = "") {
    return fmt::format(R"({{"date": {}, "closed_minutes": 3, "start_percent": null,)"
                       R"( "end_percent": null, "agent": null, {}"slept": true}})",
                       date, extra);
  };
  // Of the four entries, date -1 is invalid and date 2 has "slept" twice, which leaves 1 and 3.
  const std::string text = R"({"sessions": [)" + record(1) + R"(, {"date": -1}, )" +
                           record(2, R"("slept": false, )") + ", " + record(3) + "]}";
  testing::TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "stats.json", text));
  Stats stats(dir.path());
  stats.load();
  auto dates = [](const std::vector<SessionRecord>& records) {
    std::vector<std::uint64_t> found;
    for (const auto& r : records) {
      found.push_back(r.date);
    }
    return found;
  };
  EXPECT_EQ(dates(stats.records()), (std::vector<std::uint64_t>{1, 3}))
      << "a bad record and one naming a key twice are left out, nothing else";

  // The second argument is the time that names the copy, here 2000. The copy holds the original
  // text, so the two skipped entries are still on disk after stats.json is rewritten without them.
  ASSERT_TRUE(stats.append(record_at(10), 2000));
  EXPECT_EQ(read_file(dir / "stats.broken-2000.json"), text);
  Stats reread(dir.path());
  reread.load();
  EXPECT_EQ(dates(reread.records()), (std::vector<std::uint64_t>{1, 3, 10}));
  ASSERT_TRUE(stats.append(record_at(11), 3000));
  EXPECT_FALSE(fs::exists(dir / "stats.broken-3000.json")) << "the rewritten file is whole";
  // This object loaded the file after the rewrite and met no bad record, so its own append makes
  // no copy either.
  ASSERT_TRUE(reread.append(record_at(12), 4000));
  EXPECT_FALSE(fs::exists(dir / "stats.broken-4000.json"));
}

TEST(HistoryLine, DayTextsAndBatteryUsed) {
  // The texts use local time, so the zone is fixed first; tzset makes the C library take up the
  // changed variable.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // 2023-11-14 22:13:20 UTC; that day began at 1699920000.
  const std::uint64_t now = 1'700'000'000;
  // now is 80000 s after this midnight, which is 22 h 13 min 20 s.
  const std::uint64_t today = 1'699'920'000;
  struct Case {
    SessionRecord record;
    const char* line;
  };
  // Days are counted by calendar date and not in spans of 24 hours: the fourth row lies at 23:00
  // three dates back, a little under 72 hours before now. Battery use appears only when both
  // percentages are known and the charge did not rise, so 85 to 70 gives 15% and 60 to 70 gives
  // nothing. A time after now gets no day word, and a length that is not a number shows as a dash.
  const Case cases[] = {
      {{today + 9 * 3600 + 15 * 60, 80, 85u, 70u, {}, false},
       "Today 09:15 · 1 h 20 min closed · used 15%"},
      {{today + 9 * 3600 + 15 * 60, 80, 85u, std::nullopt, {}, false},
       "Today 09:15 · 1 h 20 min closed"},
      {{today - 600, 12, 50u, 50u, {}, true}, "Yesterday 23:50 · 12 min closed · used 0%"},
      {{today - 2 * 86400 - 3600, 120, 60u, 70u, {}, false}, "3 days ago · 2 h closed"},
      {{now + 3600, 0.6, {}, {}, {}, false}, "23:13 · under 1 min closed"},
      {{today, std::nan(""), {}, {}, {}, false}, "Today 00:00 · – closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_line(c.record, now), c.line);
  }
  {
    // Days are local days: 23:50 UTC on the day before is 00:50 the same day in Berlin.
    testing::ScopedEnv berlin("TZ", "Europe/Berlin");
    ::tzset();
    // In Berlin now is 23:13 on the same date, so both times fall on one local day.
    EXPECT_EQ(history_line({today - 600, 12, {}, {}, {}, false}, now),
              "Today 00:50 · 12 min closed");
  }
  ::tzset();
}

}  // namespace
}  // namespace kelo
