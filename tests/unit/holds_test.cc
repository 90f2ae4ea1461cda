/*
 * Checks the life of holds: how they are created, limited, owned by a process, released, expired
 * and saved. Each `HoldList` gets a temporary folder, a lookup for process start times and an app
 * pid; time is passed in as a number, so expiry needs no waiting. Most owner checks use real child
 * processes, because a hold is tied to a pid together with its start time. Changes go to a runtime
 * file, which the tests read back separately from the list in memory, and which a second list
 * loads as after a restart.
 */
#include "engine/holds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"
#include "util/files.h"
#include "util/process_stat.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr pid_t kAppPid = 4242;

/// A real child process that waits until it is ended; never outlives the test.
class Child {
 public:
  // The forked copy stays in the endless loop and never returns into the test code; only the
  // parent gets past the constructor.
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlive the test binary, even when it dies before ending the child.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        ::pause();
      }
    }
  }
  ~Child() { end(); }
  // A copy would kill and wait for the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  /// Kills the child; it stays a zombie until `reap`.
  void kill() {
    // The flag keeps a later call, such as the destructor's, from signalling a pid that was
    // already reaped and may belong to another process by then.
    if (!killed_) {
      ::kill(pid_, SIGKILL);
      killed_ = true;
    }
  }
  void reap() {
    // Blocks until the child has exited, so `kill` must come first: the child never exits by
    // itself.
    if (!reaped_) {
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  // May be called more than once, since both steps remember that they ran.
  void end() {
    kill();
    reap();
  }

 private:
  pid_t pid_ = -1;
  bool killed_ = false;
  bool reaped_ = false;
};

// Repeats the id formula independently of the code under test. With `kNow` and count 0, 0x21240000
// ^ 0x6553f100 gives "4477f100"; with count 1, 7919 is mixed in and gives "4477efef".
std::string id_for(std::uint64_t now, std::uint64_t count) {
  return fmt::format(
      "{:08x}", static_cast<std::uint32_t>((std::uint64_t{kAppPid} << 17) ^ now ^ (count * 7919)));
}

// An empty result can mean an empty list, a file that is missing or one that does not parse; a
// check for a size above zero also proves that the file was written.
std::vector<Hold> saved_holds(const fs::path& folder) {
  auto json = read_json_file(runtime_path(folder));
  if (!json) {
    return {};
  }
  return runtime_from_json(*json).value_or(std::vector<Hold>{});
}

TEST(HoldCreate, TimeLimitEndsOneSecondAfterItsEnd) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  auto hold = holds.create("Build", 30, std::nullopt, kNow);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->until, kNow + 1800);
  EXPECT_EQ(hold->created, kNow);
  // The end second itself still belongs to the hold: 30 minutes are 1800 seconds, and only at 1801
  // is `until` in the past. The return value tells whether any hold ended.
  EXPECT_FALSE(holds.end_expired(kNow + 1800));
  EXPECT_EQ(holds.holds().size(), 1u);
  EXPECT_TRUE(holds.end_expired(kNow + 1801));
  EXPECT_TRUE(holds.empty());
  EXPECT_TRUE(saved_holds(folder.path()).empty());
}

TEST(HoldCreate, LimitsInMinutes) {
  // Seven days are 10080 minutes or 604800 seconds. 20000 minutes would be 1200000 seconds and are
  // cut to that, as is infinity, while NaN counts as no limit.
  const std::pair<std::optional<double>, std::optional<std::uint64_t>> cases[] = {
      {20000, kNow + 604800},  // capped at 7 days
      {10080, kNow + 604800},
      {1.5, kNow + 90},
      {0.01, kNow + 0},   // whole seconds of 0.6
      {0, std::nullopt},  // 0 means no end
      {-5, std::nullopt},
      {std::nullopt, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), kNow + 604800},
  };
  for (const auto& [minutes, until] : cases) {
    testing::TempDir folder;
    HoldList holds(folder.path(), process_start_time, kAppPid);
    auto hold = holds.create("x", minutes, std::nullopt, kNow);
    ASSERT_TRUE(hold);
    // The -1 only labels a failure for the row without minutes.
    EXPECT_EQ(hold->until, until) << minutes.value_or(-1);
  }
}

TEST(HoldCreate, ReasonKeepsItsFirst80Characters) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  EXPECT_EQ(holds.create(std::string(100, 'r'), std::nullopt, std::nullopt, kNow)->reason,
            std::string(80, 'r'));
  // Characters, not bytes: a two-byte letter at the end is kept whole.
  const std::string accented = std::string(79, 'a') + "\xc3\xa9" + "zz";
  // This text has 82 characters in 83 bytes. The accented letter is character 80 but fills bytes
  // 80 and 81, so a cut after 80 bytes would split it.
  EXPECT_EQ(holds.create(accented, std::nullopt, std::nullopt, kNow)->reason,
            std::string(79, 'a') + "\xc3\xa9");
}

TEST(HoldCreate, IdsFollowTheFormulaAndStayDistinctWithinOneSecond) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  const Hold a = *holds.create("a", std::nullopt, std::nullopt, kNow);
  const Hold b = *holds.create("b", std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(a.id, id_for(kNow, 0));
  EXPECT_EQ(b.id, id_for(kNow, 1));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 8u);

  // After a release the count repeats: C would get B's id by the formula alone.
  EXPECT_EQ(holds.release(a.id), 1u);
  // One hold is left, so the count is 1 again and the formula repeats "4477efef". That id is
  // taken, so the next number, "4477eff0", is used.
  const Hold c = *holds.create("c", std::nullopt, std::nullopt, kNow);
  EXPECT_NE(c.id, b.id);
  EXPECT_EQ(c.id, fmt::format("{:08x}", std::stoul(b.id, nullptr, 16) + 1));
  // Releasing the adjusted id must hit only its own hold and leave b in place.
  EXPECT_EQ(holds.release(c.id), 1u);
  ASSERT_EQ(holds.holds().size(), 1u);
  EXPECT_EQ(holds.holds()[0].id, b.id);
}

TEST(HoldCreate, OwnerMustBeRunning) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  Child child;
  auto hold = holds.create("agent", std::nullopt, child.pid(), kNow);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->pid, child.pid());
  // The start time is stored beside the pid so that a later process with the same number is not
  // mistaken for the owner.
  EXPECT_EQ(hold->pid_start, process_start_time(static_cast<pid_t>(child.pid())));
  child.end();
  // `end` has also reaped the child, so no process with this pid is left to look up.
  auto refused = holds.create("agent", std::nullopt, child.pid(), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, fmt::format("process {} isn't running", child.pid()));
  EXPECT_FALSE(holds.create("x", std::nullopt, 0u, kNow));
  // Too large for a signed 32-bit `pid_t`, whose highest value is 2147483647.
  EXPECT_FALSE(holds.create("x", std::nullopt, 4'000'000'000u, kNow));
  // Refused holds are not added. The first one is still listed although its owner is gone, because
  // nothing has called `end_expired`.
  EXPECT_EQ(holds.holds().size(), 1u);
}

TEST(HoldOwners, EachOwningProcessOnceAndNoneForHoldsWithoutOwner) {
  testing::TempDir folder;
  // A made-up lookup in which only 77 and 88 run, so the test needs no real processes.
  const auto running = [](pid_t pid) -> std::optional<std::uint64_t> {
    return pid == 77 || pid == 88 ? std::optional<std::uint64_t>(5) : std::nullopt;
  };
  HoldList holds(folder.path(), running, kAppPid);
  EXPECT_TRUE(holds.owner_pids().empty());
  ASSERT_TRUE(holds.create("no owner", std::nullopt, std::nullopt, kNow));
  ASSERT_TRUE(holds.create("first", std::nullopt, 77u, kNow));
  ASSERT_TRUE(holds.create("second", std::nullopt, 88u, kNow));
  ASSERT_TRUE(holds.create("again", std::nullopt, 77u, kNow));
  EXPECT_EQ(holds.owner_pids(), (std::set<pid_t>{77, 88}));
  // Drops both holds of 77, "first" and "again"; with one left, 77 would still be among the
  // owners.
  holds.release_pid(77);
  EXPECT_EQ(holds.owner_pids(), (std::set<pid_t>{88}));
}

TEST(HoldEnded, OwnerExitEndsTheHoldEvenBeforeItIsReaped) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  Child child;
  // The limit of 60 minutes is far off, so only the owner's exit can end this hold at `kNow + 2`.
  ASSERT_TRUE(holds.create("agent", 60, child.pid(), kNow));
  EXPECT_FALSE(holds.end_expired(kNow + 1));
  child.kill();
  // Wait for the kill to land: the zombie has no start time to read.
  for (int i = 0; i < 500 && process_start_time(static_cast<pid_t>(child.pid())); ++i) {
    ::usleep(2000);
  }
  EXPECT_TRUE(holds.end_expired(kNow + 2));
  EXPECT_TRUE(holds.empty());
  // Reaped only after the checks, so that they see a zombie and not a vanished pid.
  child.reap();
}

TEST(HoldEnded, AReusedPidDoesNotKeepAnOldHold) {
  Child child;
  const auto start = process_start_time(static_cast<pid_t>(child.pid()));
  ASSERT_TRUE(start);
  Hold hold{"00000001", "agent", std::nullopt, child.pid(), *start, kNow};
  // Pid and start time both match the running child, so the hold goes on.
  EXPECT_FALSE(hold_ended(hold, kNow, process_start_time));
  hold.pid_start = *start + 1;  // the hold was made for an earlier process with this pid
  EXPECT_TRUE(hold_ended(hold, kNow, process_start_time));
  // An owner without a recorded start time can't be confirmed, so the hold counts as ended even
  // though the pid is running.
  hold.pid_start.reset();
  EXPECT_TRUE(hold_ended(hold, kNow, process_start_time));
  // A hold without an owner ends only by time.
  Hold timeless{"00000002", "x", std::nullopt, std::nullopt, std::nullopt, 0};
  // Even the largest possible time does not end it, as there is no `until` to pass.
  EXPECT_FALSE(hold_ended(timeless, std::numeric_limits<std::uint64_t>::max(), process_start_time));
}

TEST(HoldRelease, ByIdByOwnerAndByBoth) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  Child one;
  Child two;
  const Hold a = *holds.create("a", std::nullopt, one.pid(), kNow);
  const Hold b = *holds.create("b", std::nullopt, two.pid(), kNow);
  const Hold c = *holds.create("c", std::nullopt, std::nullopt, kNow);
  const Hold d = *holds.create("d", std::nullopt, one.pid(), kNow);

  // No match: nothing changes, but the file is still written.
  fs::remove(runtime_path(folder.path()));
  // The file was just removed, so finding four holds in it proves that a release without a match
  // writes it again.
  EXPECT_EQ(holds.release(std::string_view("ffffffff")), 0u);
  EXPECT_EQ(saved_holds(folder.path()).size(), 4u);

  // Needs both the id and the owner to match, so a process can't end a hold of another or one
  // without owner.
  EXPECT_EQ(holds.release_own(c.id, one.pid()), 0u);  // c has no owner
  EXPECT_EQ(holds.release_own(b.id, one.pid()), 0u);  // b belongs to another process
  EXPECT_EQ(holds.release_own(a.id, one.pid()), 1u);
  // a is already gone, so d is the only hold left for this owner.
  EXPECT_EQ(holds.release_pid(one.pid()), 1u);  // d
  EXPECT_EQ(holds.newest()->id, c.id);
  // No id means all holds: b and c are left, hence 2.
  EXPECT_EQ(holds.release(std::nullopt), 2u);
  EXPECT_TRUE(holds.empty());
  EXPECT_EQ(holds.newest(), nullptr);
  EXPECT_TRUE(saved_holds(folder.path()).empty());
  (void)d;
}

TEST(HoldList, ClearEndsEveryHold) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  ASSERT_TRUE(holds.create("a", 5, std::nullopt, kNow));
  ASSERT_TRUE(holds.create("b", std::nullopt, std::nullopt, kNow));
  // Takes no time: a hold with four minutes to go and one without an end both go.
  holds.clear();
  EXPECT_TRUE(holds.empty());
  EXPECT_TRUE(saved_holds(folder.path()).empty());
}

TEST(HoldList, ARestartKeepsTheHoldsThatHaveNotEnded) {
  testing::TempDir folder;
  Child child;
  {
    HoldList first(folder.path(), process_start_time, kAppPid);
    ASSERT_TRUE(first.create("timed", 30, std::nullopt, kNow));
    ASSERT_TRUE(first.create("owned", std::nullopt, child.pid(), kNow));
  }
  // A new list with another app pid knows the holds only from the file the first one wrote.
  HoldList restarted(folder.path(), process_start_time, kAppPid + 1);
  restarted.load(kNow + 100);
  ASSERT_EQ(restarted.holds().size(), 2u);
  EXPECT_EQ(restarted.holds()[0].reason, "timed");
  EXPECT_EQ(restarted.holds()[0].until, kNow + 1800);
  EXPECT_EQ(restarted.newest()->reason, "owned");

  child.end();
  // Loading replaces what the list held and leaves out ended holds: the limit passed at 1800, and
  // the owner is gone.
  restarted.load(kNow + 1801);
  EXPECT_TRUE(restarted.empty());
}

TEST(HoldList, RuntimeFileFormat) {
  testing::TempDir folder;
  HoldList holds(folder.path(), process_start_time, kAppPid);
  ASSERT_TRUE(holds.create("Build \"x\"", 1, std::nullopt, kNow));
  // Pins the exact text: key order, two-space indent, `null` for absent values and no newline at
  // the end. Doubled braces are how fmt writes a single one.
  EXPECT_EQ(read_file(runtime_path(folder.path())), fmt::format(R"({{
  "holds": [
    {{
      "id": "{}",
      "reason": "Build \"x\"",
      "until": {},
      "pid": null,
      "pid_start": null,
      "created": {}
    }}
  ]
}})",
                                                                id_for(kNow, 0), kNow + 60, kNow));
}

TEST(HoldList, ABrokenRuntimeFileGivesNoHoldsAndIsRewrittenAtTheNextChange) {
  // One bad value discards the whole file. 5000000000 doesn't fit in 32 bits, 1e400 is beyond a
  // double, and a repeated `holds` key is refused as well.
  const char* broken[] = {
      "",
      "[]",
      "{}",
      R"({"holds": {}})",
      R"({"holds": [{"id": 5, "reason": "x", "created": 1}]})",
      R"({"holds": [{"id": "a", "reason": "x"}]})",
      R"({"holds": [{"id": "a", "reason": "x", "created": 1, "until": "soon"}]})",
      R"({"holds": [{"id": "a", "reason": "x", "created": 1, "pid": 5000000000}]})",
      R"({"holds": [{"id": "a", "reason": "x", "created": 1, "until": -1}]})",
      R"({"holds": [{"id": "a", "reason": "x", "created": 1}], "holds": []})",
      R"({"holds": [{"id": "a", "reason": "x", "created": 1, "until": 1e400}]})",
  };
  for (const char* text : broken) {
    testing::TempDir folder;
    ASSERT_TRUE(atomic_write(runtime_path(folder.path()), text));
    HoldList holds(folder.path(), process_start_time, kAppPid);
    holds.load(kNow);
    EXPECT_TRUE(holds.empty()) << text;
    ASSERT_TRUE(holds.create("fresh", std::nullopt, std::nullopt, kNow));
    // Exactly one hold: the new file contains "fresh" and nothing salvaged from the broken text.
    EXPECT_EQ(saved_holds(folder.path()).size(), 1u) << text;
  }
  testing::TempDir folder;
  // A folder in the file's place makes the read fail, and later the write too, since a file can't
  // be renamed over a folder.
  fs::create_directory(runtime_path(folder.path()));
  HoldList holds(folder.path(), process_start_time, kAppPid);
  holds.load(kNow);
  EXPECT_TRUE(holds.empty());
  // The write fails; the hold is kept in memory all the same.
  EXPECT_TRUE(holds.create("kept", std::nullopt, std::nullopt, kNow));
  EXPECT_EQ(holds.holds().size(), 1u);
}

TEST(HoldList, LoadCutsOverlongReasonsAndAcceptsMissingOptionals) {
  testing::TempDir folder;
  ASSERT_TRUE(atomic_write(runtime_path(folder.path()),
                           R"({"holds": [{"id": "0000abcd", "reason": ")" + std::string(90, 'q') +
                               R"(", "created": 5}]})"));
  HoldList holds(folder.path(), process_start_time, kAppPid);
  holds.load(kNow);
  ASSERT_EQ(holds.holds().size(), 1u);
  // Compares the whole hold: the keys absent from the file become empty optionals, and 90 letters
  // are cut to 80.
  EXPECT_EQ(holds.holds()[0],
            (Hold{"0000abcd", std::string(80, 'q'), std::nullopt, std::nullopt, std::nullopt, 5}));
}

}  // namespace
}  // namespace kelo
