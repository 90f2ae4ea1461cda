/*
 * Follows one closed-lid session at a time from start to end, and checks the record added to Stats
 * and the notice returned. In between, a sleep request can be noted, withdrawn or confirmed by
 * note_slept, and that decides which time and battery level close the session. Without an open
 * session these calls change nothing.
 */
#include "engine/lid_sessions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kelo {
namespace {

constexpr std::uint64_t kStart = 1'700'000'000;

// `dir` is declared before `history` because members are built in that order and Stats needs the
// path; the folder also outlives it.
class LidSessionsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Stats history{dir.path()};
  LidSessions sessions;
};

// The battery level of the request stands unless it is withdrawn: 90 - 70 = 20%, against 90 - 60 =
// 30%. The length stops at the request only if the machine slept: 1800 s is 30 min, 3600 s is 60
// min.
TEST_F(LidSessionsTest, HowASessionEndsDecidesItsLengthBatteryAndNotice) {
  struct Case {
    const char* name;
    bool asked;
    bool slept;
    bool withdrawn;
    SessionRecord record;
    std::string notice;
  };
  // Closed at +0 with 90%, asked to sleep at +30 min with 70%, lid opened at +60 min with 60%.
  const std::vector<Case> cases = {
      {"the lid opened on a running machine", false, false, false,
       SessionRecord{kStart, 60, 90, 60, "Codex", false}, "Codex · Stayed awake 1 h · used 30%"},
      {"asked to sleep, did not", true, false, false,
       SessionRecord{kStart, 60, 90, 70, "Codex", false},
       "Codex · Ran 1 h, then Kelo asked it to sleep · used 20%"},
      {"asked to sleep and slept", true, true, false,
       SessionRecord{kStart, 30, 90, 70, "Codex", true},
       "Codex · Ran 30 min, then slept · used 20%"},
      {"asked, but the desktop keeps it running", true, false, true,
       SessionRecord{kStart, 60, 90, 60, "Codex", false}, "Codex · Stayed awake 1 h · used 30%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    Stats stats(folder.path());
    LidSessions lid;
    lid.start(kStart, "Codex", 90, stats);
    if (c.asked) {
      lid.ask_to_sleep(kStart + 1800, 70);
      EXPECT_EQ(lid.sleep_asked_at(), kStart + 1800);
    }
    if (c.withdrawn) {
      lid.withdraw_sleep_request();
    }
    if (c.slept) {
      lid.note_slept();
      EXPECT_FALSE(lid.sleep_asked_at());
    }
    const auto notice = lid.end(kStart + 3600, 60, stats);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "While the lid was closed");
    EXPECT_EQ(notice->body, c.notice);
    ASSERT_EQ(stats.records().size(), 1u);
    EXPECT_EQ(stats.records()[0], c.record);
    ASSERT_TRUE(lid.latest());
    EXPECT_FALSE(lid.open());
  }
}

TEST_F(LidSessionsTest, ASessionLeftOpenIsRecordedWhenTheNextStarts) {
  // Asked to sleep, the lid never opened, then a scheduled wake starts a new session.
  sessions.start(kStart, "Build", 80, history);
  sessions.ask_to_sleep(kStart + 600, 75);
  sessions.start(kStart + 7200, "Scheduled wake", 74, history);
  // The length runs to the new start, 7200 s or 120 min, because no sleep was noted. The level is
  // the 75 of the request, not the 74 read now.
  const std::vector<SessionRecord> recorded = {{kStart, 120, 80, 75, "Build", false}};
  EXPECT_EQ(history.records(), recorded);
  ASSERT_TRUE(sessions.open());
  EXPECT_EQ(sessions.latest()->agent, "Scheduled wake");
  EXPECT_EQ(sessions.latest()->start_percent, 74u);
  EXPECT_FALSE(sessions.sleep_asked_at());
}

TEST_F(LidSessionsTest, WithoutAnOpenSessionNothingIsAskedNoticedOrRecorded) {
  sessions.ask_to_sleep(kStart, 50);
  sessions.note_slept();
  EXPECT_FALSE(sessions.latest());
  EXPECT_FALSE(sessions.end(kStart + 60, 50, history));

  sessions.start(kStart, std::nullopt, std::nullopt, history);
  ASSERT_TRUE(sessions.end(kStart + 60, std::nullopt, history));
  // The session is closed already, so a second end gives no notice and adds no record.
  EXPECT_FALSE(sessions.end(kStart + 120, std::nullopt, history));
  sessions.ask_to_sleep(kStart + 130, 40);
  EXPECT_FALSE(sessions.latest()->asked_to_sleep);
  // The one record is the session of 60 seconds, which is long enough to count.
  EXPECT_EQ(history.records().size(), 1u);
}

}  // namespace
}  // namespace kelo
