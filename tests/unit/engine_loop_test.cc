#include "app/engine_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "ipc/heartbeat.h"
#include "ipc/request_folder.h"
#include "ipc/request_watch.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process_stat.h"
#include "util/time_text.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// The real engine loop on a fake machine, with clocks the test moves by hand and no wait for
/// messages, so that a pass takes no time.
class EngineLoopTest : public EngineFixture {
 protected:
  void SetUp() override {
    start();
    // The request folder judges ages by modification times, so the loop's wall clock starts
    // from the real one.
    wall = unix_now();
    EngineLoopHooks hooks;
    hooks.steady_now = [this] { return loop_clock ? loop_clock() : steady; };
    hooks.wall_now = [this] { return wall; };
    hooks.wait = message_wait;
    hooks.scan = [this](ProcessSnapshot storage) {
      tick_steps.emplace_back("scan");
      storage_given.push_back(storage.capacity());
      storage.clear();
      for (std::size_t index = 0; index < processes_to_scan; ++index) {
        ProcessInfo& process = storage.emplace_back();
        process.pid = static_cast<pid_t>(10'000 + index);
        process.parent_pid = 1;
        process.name = "sleep";
      }
      return std::optional<ProcessSnapshot>(std::move(storage));
    };
    hooks.platform_upkeep = [this] {
      tick_steps.emplace_back("upkeep");
      return std::function<void()>([this] {
        tick_steps.push_back(fmt::format("readings over after tick {}", state().tick_count));
      });
    };
    hooks.deliver = [this](std::vector<Notice> batch, const std::string& topic) {
      delivered.push_back({std::move(batch), topic});
    };
    hooks.phone.start = [this](const std::filesystem::path&, PhoneLink link) {
      phone_links.push_back(std::move(link));
      phone_flags.push_back(std::make_shared<PhoneStop>());
      return std::optional<StopFlag>(phone_flags.back());
    };
    hooks.phone.open = [](const std::vector<std::string>&) -> Result<void> { return {}; };
    hooks.watched_wait = watched_wait;
    if (real_watch) {
      watch = RequestWatch::start(dir.path());
      ASSERT_NE(watch, nullptr);
      hooks.requests_descriptor = watch->descriptor();
      hooks.requests_arrived = [this] {
        ++arrival_checks;
        return watch->take_arrivals();
      };
      hooks.requests_watched = [] { return true; };
    } else if (requests_watched) {
      hooks.requests_arrived = [this] { return std::exchange(request_arrived, false); };
      hooks.requests_watched = [] { return true; };
      hooks.requests_quiet = [this](const ServedRequests& last_look) {
        looks_asked_about.push_back(last_look);
        return folder_quiet;
      };
    }
    AutoApprovePaths paths{dir / "claude-settings.json", std::nullopt, dir / "auto-approve.json"};
    loop = std::make_unique<EngineLoop>(
        *engine, AutoApproveSwitch(paths), channel, cell, [this](UiEvent) { ++refreshes; },
        quit_signal, std::move(hooks));
  }

  /// One pass, `seconds` after the previous one on both clocks.
  bool pass_after(std::chrono::seconds seconds) {
    steady += seconds;
    wall += static_cast<std::uint64_t>(seconds.count());
    return loop->pass();
  }

  void write_request(std::string_view id, const Json& request) {
    fs::create_directories(dir / "requests");
    ASSERT_TRUE(atomic_write(dir / "requests" / fmt::format("{}.json", id), json_text(request)));
  }

  std::optional<Json> reply(std::string_view id) {
    const auto text = read_file(dir / "replies" / fmt::format("{}.json", id));
    return text ? parse_json(*text).value_or(Json()) : std::optional<Json>();
  }

  struct Delivery {
    std::vector<Notice> batch;
    std::string topic;
  };

  /// What each tick ran, in order: the platform's upkeep, the scan and the end of the answers
  /// the upkeep asked for.
  std::vector<std::string> tick_steps;
  /// How many processes each scan finds, and the room of the storage each scan was given.
  std::size_t processes_to_scan = 0;
  std::vector<std::size_t> storage_given;
  /// Whether a watch on the request folder tells the loop when a request arrived, and whether
  /// it saw one since the loop last asked.
  bool requests_watched = false;
  bool request_arrived = false;
  /// What the watch answers when a tick asks whether it may leave the folder alone, and the
  /// last looks the ticks asked about.
  bool folder_quiet = false;
  std::vector<ServedRequests> looks_asked_about;
  /// The loop's longest wait for a message; none, so that a pass takes no time.
  std::chrono::milliseconds message_wait = 0ms;
  /// The same while the watch sees every request.
  std::chrono::milliseconds watched_wait = 0ms;
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{} + 1h;
  /// Replaces `steady` as the loop's clock when set.
  std::function<std::chrono::steady_clock::time_point()> loop_clock;
  /// Whether the loop waits on a real watch of the request folder instead of the flags above.
  bool real_watch = false;
  std::unique_ptr<RequestWatch> watch;
  /// How often the loop asked the real watch for its news.
  int arrival_checks = 0;
  std::uint64_t wall = 0;
  EngineChannel channel;
  MenuViewCell cell;
  std::atomic<bool> quit_signal{false};
  int refreshes = 0;
  std::vector<Delivery> delivered;
  /// The phone threads the loop started: their links and stop flags.
  std::vector<PhoneLink> phone_links;
  std::vector<StopFlag> phone_flags;
  std::unique_ptr<EngineLoop> loop;
};

TEST_F(EngineLoopTest, TheFirstPassTicksAtOnceThenEveryTwoSeconds) {
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(state().tick_count, 1u);
  EXPECT_EQ(refreshes, 1);
  ASSERT_TRUE(cell.copy());
  EXPECT_EQ(cell.copy()->headline, "Close the lid: it sleeps");

  ASSERT_TRUE(pass_after(1s));
  EXPECT_EQ(state().tick_count, 1u);
  ASSERT_TRUE(pass_after(1s));
  EXPECT_EQ(state().tick_count, 2u);
  // Nothing visible changed: the main thread is not woken.
  EXPECT_EQ(refreshes, 1);
}

TEST_F(EngineLoopTest, ATickAsksThePlatformBeforeTheScanAndEndsTheAnswersAfterTheEnginesTick) {
  ASSERT_TRUE(loop->pass());
  ASSERT_TRUE(pass_after(1s));
  ASSERT_TRUE(pass_after(1s));
  EXPECT_EQ(tick_steps, (std::vector<std::string>{"upkeep", "scan", "readings over after tick 1",
                                                  "upkeep", "scan", "readings over after tick 2"}));
}

/// The loop as the app runs it: each pass waits for a message, here for as long as an hour.
class EngineLoopWaitingTest : public EngineLoopTest {
 protected:
  void SetUp() override {
    message_wait = 1h;
    EngineLoopTest::SetUp();
  }
};

TEST_F(EngineLoopWaitingTest, TheFirstPassTicksBeforeAnyWait) {
  auto first = std::async(std::launch::async, [this] { return loop->pass(); });
  // A first pass that waits for a message would sit out the hour: the wake ends its wait so
  // that the test fails instead of hanging.
  const bool ticked_at_once = first.wait_for(30s) == std::future_status::ready;
  if (!ticked_at_once) {
    channel.wake();
  }
  EXPECT_TRUE(ticked_at_once) << "the first pass waited for a message";
  EXPECT_TRUE(first.get());
  EXPECT_EQ(state().tick_count, 1u);
  EXPECT_TRUE(fs::exists(dir / "alive"));
}

TEST_F(EngineLoopTest, EveryTickWritesTheHeartbeatWithThisProcessAndItsStartTime) {
  const auto start_ticks = process_start_time(::getpid()).value_or(0);
  const auto heartbeat = [&] { return read_file(dir / "alive").value_or("<missing>"); };
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(heartbeat(), fmt::format("{} {} {}", wall, ::getpid(), start_ticks));
  // A pass between ticks leaves it alone.
  ASSERT_TRUE(pass_after(1s));
  EXPECT_EQ(heartbeat(), fmt::format("{} {} {}", wall - 1, ::getpid(), start_ticks));
  ASSERT_TRUE(pass_after(1s));
  EXPECT_EQ(heartbeat(), fmt::format("{} {} {}", wall, ::getpid(), start_ticks));
  EXPECT_TRUE(app_process_alive(dir.path()));
}

TEST_F(EngineLoopTest, AScanFillsTheRoomOfTheOneBeforeLastUntilACrowdHasGone) {
  processes_to_scan = 2000;
  ASSERT_TRUE(loop->pass());
  ASSERT_TRUE(pass_after(2s));
  ASSERT_TRUE(pass_after(2s));
  // The first two scans start from nothing; the third fills the first one's table.
  ASSERT_EQ(storage_given.size(), 3u);
  EXPECT_EQ(storage_given[0], 0u);
  EXPECT_GE(storage_given[2], 2000u);

  // The crowd goes: the table of the ticks that saw it is not lent again, and the tick after
  // those lends its own small one.
  processes_to_scan = 100;
  for (int tick = 0; tick < 4; ++tick) {
    ASSERT_TRUE(pass_after(2s));
  }
  ASSERT_EQ(storage_given.size(), 7u);
  EXPECT_GE(storage_given[3], 2000u) << "while the crowd was the most seen, its room is lent";
  EXPECT_EQ(storage_given[4], 0u);
  EXPECT_EQ(storage_given[5], 0u);
  EXPECT_GE(storage_given[6], 100u);
  EXPECT_LT(storage_given[6], 2000u);
  EXPECT_EQ(state().scan.snapshot.size(), 100u);
}

TEST_F(EngineLoopTest, AWallClockGapOf46SecondsBetweenTicksCountsAsAWake) {
  ASSERT_TRUE(loop->pass());
  ASSERT_TRUE(pass_after(2s));
  EXPECT_EQ(state().sleep_wake.wake_count, 0u);

  // The machine slept: the monotonic clock stood still while the wall clock went on.
  wall += 44;
  ASSERT_TRUE(pass_after(2s));
  EXPECT_EQ(state().sleep_wake.wake_count, 1u);

  wall += 43;  // 45 seconds between ticks is no sleep
  ASSERT_TRUE(pass_after(2s));
  EXPECT_EQ(state().sleep_wake.wake_count, 1u);
}

TEST_F(EngineLoopTest, RepliesOlderThanAMinuteAreSweptWithin30Ticks) {
  fs::create_directories(dir / "replies");
  ASSERT_TRUE(atomic_write(dir / "replies" / "old.json", "{}"));
  ASSERT_TRUE(atomic_write(dir / "replies" / "new.json", "{}"));
  const auto old_time = fs::file_time_type::clock::now() - 61s;
  fs::last_write_time(dir / "replies" / "old.json", old_time);

  for (int ticks = 0; ticks < 30; ++ticks) {
    ASSERT_TRUE(pass_after(ticks == 0 ? 0s : 2s));
  }
  EXPECT_EQ(state().tick_count, 30u);
  EXPECT_FALSE(fs::exists(dir / "replies" / "old.json"));
  EXPECT_TRUE(fs::exists(dir / "replies" / "new.json"));
}

TEST_F(EngineLoopTest, RequestsAreServedOnEveryPassBetweenTicks) {
  ASSERT_TRUE(loop->pass());
  write_request("hold1", Json{{"cmd", "hold"}, {"args", Json{{"reason", "Nightly build"}}}});
  ASSERT_TRUE(pass_after(0s));
  EXPECT_EQ(state().tick_count, 1u);
  const auto answer = reply("hold1");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["status"], "Close the lid: it keeps working · Nightly build");
  // The served request changed the view at once, without waiting for a tick.
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(cell.copy()->holds.size(), 1u);
}

/// The loop as the app runs it, with a watch on the request folder.
class EngineLoopWatchedTest : public EngineLoopTest {
 protected:
  EngineLoopWatchedTest() { requests_watched = true; }
};

TEST_F(EngineLoopWatchedTest, BetweenTicksTheFolderIsListedOnlyWhenTheWatchSawARequest) {
  const Json hold{{"cmd", "hold"}, {"args", Json{{"reason", "Nightly build"}}}};
  ASSERT_TRUE(loop->pass());
  write_request("unseen", hold);
  ASSERT_TRUE(pass_after(0s));
  EXPECT_FALSE(reply("unseen"));

  // One arrival lists the folder, which serves everything in it.
  write_request("seen", hold);
  request_arrived = true;
  ASSERT_TRUE(pass_after(0s));
  EXPECT_FALSE(request_arrived);
  EXPECT_TRUE(reply("seen"));
  EXPECT_TRUE(reply("unseen"));

  // A request the watch missed waits for the next tick at most.
  write_request("missed", hold);
  ASSERT_TRUE(pass_after(1s));
  EXPECT_FALSE(reply("missed"));
  ASSERT_TRUE(pass_after(1s));
  EXPECT_EQ(state().tick_count, 2u);
  EXPECT_TRUE(reply("missed"));
}

TEST_F(EngineLoopWatchedTest, ATickLeavesAQuietFolderAloneAndLooksWhenTheWatchCannotVouch) {
  const Json hold{{"cmd", "hold"}, {"args", Json{{"reason", "Nightly build"}}}};
  ASSERT_TRUE(loop->pass());
  folder_quiet = true;
  write_request("unreported", hold);
  ASSERT_TRUE(pass_after(2s));
  EXPECT_EQ(state().tick_count, 2u);
  EXPECT_FALSE(reply("unreported"));

  folder_quiet = false;
  ASSERT_TRUE(pass_after(2s));
  EXPECT_TRUE(reply("unreported"));

  // The watch judges from what the latest look found, here a request still being written.
  std::ofstream(dir / "requests" / "half.tmp") << "{";
  request_arrived = true;
  ASSERT_TRUE(pass_after(0s));
  ASSERT_TRUE(pass_after(2s));
  ASSERT_EQ(looks_asked_about.size(), 3u);
  EXPECT_FALSE(looks_asked_about[1].left_behind);
  EXPECT_TRUE(looks_asked_about[2].left_behind);
}

/// The watched loop waiting as the app does: far longer while watched than while not.
class EngineLoopWatchedWaitingTest : public EngineLoopWatchedTest {
 protected:
  void SetUp() override {
    message_wait = 250ms;
    watched_wait = 10s;
    EngineLoopWatchedTest::SetUp();
  }
};

TEST_F(EngineLoopWatchedWaitingTest, APassWaitsForTheNextTickRatherThanAQuarterSecond) {
  ASSERT_TRUE(loop->pass());
  ASSERT_EQ(state().tick_count, 1u);
  // The last tick was 1.4 s ago: the next pass sleeps the 0.6 s to the tick, not longer (a wait
  // running past it would make the tick late) and not a quarter second (the pass would end
  // without a tick).
  const auto real_start = std::chrono::steady_clock::now();
  const auto fake_start = steady + 1400ms;
  loop_clock = [&] { return fake_start + (std::chrono::steady_clock::now() - real_start); };
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(state().tick_count, 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
}

class EngineLoopRealWatchTest : public EngineLoopTest {
 protected:
  void SetUp() override {
    real_watch = true;
    watched_wait = 1h;
    EngineLoopTest::SetUp();
  }
};

TEST_F(EngineLoopRealWatchTest, ARequestEndsTheWaitThroughTheWatchsDescriptor) {
  ASSERT_TRUE(loop->pass());
  // The next tick seems an hour away, so only the request can end this pass's wait (without
  // it the test would time out). It is sent as the tool sends, from another thread.
  loop_clock = [this] { return steady - 1h; };
  std::jthread tool([this] {
    ASSERT_TRUE(atomic_write(dir / "requests" / "1-1.tmp", R"({"cmd":"status","args":{}})"));
    fs::rename(dir / "requests" / "1-1.tmp", dir / "requests" / "1-1.json");
  });
  ASSERT_TRUE(loop->pass());
  tool.join();
  // The rename may land after the wait ended on the temporary file's close: then the next
  // pass serves it, again woken by the watch.
  if (!reply("1-1")) {
    ASSERT_TRUE(loop->pass());
  }
  ASSERT_TRUE(reply("1-1"));
  EXPECT_EQ((*reply("1-1"))["ok"], true);
  EXPECT_EQ(state().tick_count, 1u);
}

/// The real watch with a wait of a millisecond: with nothing arriving, each wait ends by its
/// time-out.
class EngineLoopIdleWatchTest : public EngineLoopTest {
 protected:
  void SetUp() override {
    real_watch = true;
    watched_wait = 1ms;
    EngineLoopTest::SetUp();
  }
};

TEST_F(EngineLoopIdleWatchTest, AWaitThatSawNothingArriveLeavesTheWatchUnreadYetARequestIsServed) {
  // The first pass does not wait, so it cannot know and asks the watch.
  ASSERT_TRUE(loop->pass());
  const int asked_first = arrival_checks;
  ASSERT_TRUE(pass_after(1s));
  EXPECT_EQ(arrival_checks, asked_first) << "the watch was read after a wait that saw it idle";

  // Sent as the tool sends: the news ends the next wait at once, and that pass serves it.
  ASSERT_TRUE(atomic_write(dir / "requests" / "1-1.tmp", R"({"cmd":"status","args":{}})"));
  fs::rename(dir / "requests" / "1-1.tmp", dir / "requests" / "1-1.json");
  ASSERT_TRUE(pass_after(0s));
  EXPECT_EQ(arrival_checks, asked_first + 1);
  ASSERT_TRUE(reply("1-1"));
  EXPECT_EQ((*reply("1-1"))["ok"], true);
}

TEST_F(EngineLoopWatchedTest,
       ARefusedRequestsFolderGivesOneNoticeThoughPassesBetweenTicksDoNotLook) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "requests");
  for (int second = 0; second <= 6; ++second) {
    ASSERT_TRUE(pass_after(second == 0 ? 0s : 1s));
  }
  EXPECT_EQ(state().tick_count, 4u);
  std::size_t notices = 0;
  for (const auto& delivery : delivered) {
    notices += delivery.batch.size();
  }
  EXPECT_EQ(notices, 1u);
}

TEST_F(EngineLoopTest, ARequestsFolderThatIsASymlinkIsRefusedWithOneNotice) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "requests");
  ASSERT_TRUE(atomic_write(dir / "elsewhere" / "sleep1.json", R"({"cmd":"sleep_now","args":{}})"));
  for (int ticks = 0; ticks < 3; ++ticks) {
    ASSERT_TRUE(pass_after(ticks == 0 ? 0s : 2s));
  }
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "sleep1.json")) << "a request behind the link ran";
  std::vector<Notice> notices;
  for (const auto& delivery : delivered) {
    notices.insert(notices.end(), delivery.batch.begin(), delivery.batch.end());
  }
  ASSERT_EQ(notices.size(), 1u) << "one notice, not one per pass";
  EXPECT_EQ(notices[0].title, "Kelo can't take commands");
  EXPECT_EQ(notices[0].body, (dir / "requests").string() +
                                 " is a symbolic link, not a folder. Kelo leaves it alone; remove "
                                 "it and Kelo makes a new folder.");
}

TEST_F(EngineLoopTest, AQuitRequestIsAnsweredThenEverythingIsPutBack) {
  ASSERT_TRUE(loop->pass());
  ASSERT_TRUE(engine->create_hold("Nightly build", std::nullopt, std::nullopt, wall));
  ASSERT_TRUE(platform.lock_and_lid.locked);
  write_request("bye", Json{{"cmd", "quit"}});
  EXPECT_FALSE(pass_after(0s));
  const auto answer = reply("bye");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  EXPECT_FALSE(platform.lock_and_lid.locked);
}

TEST_F(EngineLoopTest, TheSignalFlagAndTheQuitMessageEndTheLoop) {
  ASSERT_TRUE(loop->pass());
  channel.send(QuitMessage{});
  EXPECT_FALSE(pass_after(0s));
  // The phone thread is told to stop and a phone command gets no further.
  EXPECT_TRUE(phone_flags.at(0)->requested());
  EXPECT_FALSE(channel.send(QuitMessage{}));

  quit_signal = true;
  EXPECT_FALSE(pass_after(0s));
}

TEST_F(EngineLoopTest, AMenuClickIsAppliedAndPublishedAtOnce) {
  ASSERT_TRUE(loop->pass());
  channel.send(MenuMessage{std::get<MenuCommand>(*parse_menu_click("mode:on"))});
  ASSERT_TRUE(pass_after(0s));
  EXPECT_EQ(state().settings.mode, Mode::always);
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(cell.copy()->mode, Mode::always);
  EXPECT_TRUE(cell.copy()->keeping_awake);
}

TEST_F(EngineLoopTest, NoticesGoOutInOrderWithTheirTopicOnTheNextTick) {
  Settings settings = state().settings;
  settings.ntfy_topic = "kelo-abcdefghjkmn";
  engine->commit_settings(settings, wall);
  ASSERT_TRUE(loop->pass());
  delivered.clear();

  channel.send(MenuMessage{std::get<MenuCommand>(*parse_menu_click("approve:toggle"))});
  channel.send(MenuMessage{std::get<MenuCommand>(*parse_menu_click("approve:confirm"))});
  channel.send(MenuMessage{std::get<MenuCommand>(*parse_menu_click("approve:toggle"))});
  ASSERT_TRUE(pass_after(0s));
  ASSERT_TRUE(pass_after(0s));
  ASSERT_TRUE(pass_after(0s));
  EXPECT_TRUE(delivered.empty()) << "notices wait for the tick";
  ASSERT_TRUE(pass_after(2s));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].topic, "kelo-abcdefghjkmn");
  ASSERT_EQ(delivered[0].batch.size(), 2u);
  EXPECT_EQ(delivered[0].batch[0].body, kAutoApproveOnText);
  EXPECT_EQ(delivered[0].batch[1].body, kAutoApproveOffText);
}

TEST_F(EngineLoopTest, PhoneRequestsAreScreenedBeforeTheyRun) {
  ASSERT_TRUE(loop->pass());
  const auto ask = [&](std::string command, std::chrono::steady_clock::time_point deadline) {
    PhoneRequestMessage request{std::move(command), Json::object(), deadline, {}};
    auto answer = request.reply.get_future();
    channel.send(std::move(request));
    EXPECT_TRUE(pass_after(0s));
    return answer;
  };

  auto allowed = ask("panel", steady + 10s);
  EXPECT_EQ(allowed.get()["ok"], true);
  auto refused = ask("hold", steady + 10s);
  EXPECT_EQ(refused.get(), (Json{{"ok", false}, {"error", "not allowed"}}));
  auto late = ask("panel", steady - 1s);
  EXPECT_THROW(late.get(), std::future_error);
}

TEST_F(EngineLoopTest, ThePhoneThreadStartsWithTheLoopAndIsReplacedAfterAWake) {
  ASSERT_EQ(phone_flags.size(), 1u);
  ASSERT_TRUE(loop->pass());
  ASSERT_TRUE(pass_after(2s));
  EXPECT_EQ(phone_flags.size(), 1u);

  wall += 44;  // slept
  ASSERT_TRUE(pass_after(2s));
  ASSERT_EQ(phone_flags.size(), 2u);
  EXPECT_TRUE(phone_flags[0]->requested());
  EXPECT_FALSE(phone_flags[1]->requested());
  ASSERT_TRUE(pass_after(2s));
  EXPECT_EQ(phone_flags.size(), 2u);

  // With phone control off a wake starts nothing.
  channel.send(MenuMessage{std::get<MenuCommand>(*parse_menu_click("phone:off"))});
  ASSERT_TRUE(pass_after(0s));
  EXPECT_TRUE(phone_flags[1]->requested());
  wall += 44;
  ASSERT_TRUE(pass_after(2s));
  EXPECT_EQ(phone_flags.size(), 2u);
}

TEST_F(EngineLoopTest, TheRunningThreadsStatusReachesTheMenuAndOffClearsIt) {
  ASSERT_TRUE(loop->pass());
  EXPECT_TRUE(cell.copy()->phone_control_on);
  EXPECT_EQ(cell.copy()->phone_status, std::nullopt);

  phone_links[0].status("Couldn't reach https://relay.example: Timeout was reached");
  ASSERT_TRUE(pass_after(0s));
  EXPECT_EQ(cell.copy()->phone_status, "Couldn't reach https://relay.example: Timeout was reached");
  phone_links[0].status(std::nullopt);
  ASSERT_TRUE(pass_after(0s));
  EXPECT_EQ(cell.copy()->phone_status, std::nullopt);

  phone_links[0].status("Couldn't reach https://relay.example: Timeout was reached");
  channel.send(MenuMessage{std::get<MenuCommand>(*parse_menu_click("phone:off"))});
  phone_links[0].status("Couldn't reach https://relay.example: late");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pass_after(0s));
  }
  EXPECT_FALSE(cell.copy()->phone_control_on);
  EXPECT_EQ(cell.copy()->phone_status, std::nullopt);
}

TEST_F(EngineLoopTest, APairingThatCannotBeSavedShowsItsNoticeOnTheNextTick) {
  ASSERT_TRUE(loop->pass());
  fs::create_directories(dir / "remote.json" / "in-the-way");
  channel.send(MenuMessage{std::get<MenuCommand>(*parse_menu_click("phone:on"))});
  ASSERT_TRUE(pass_after(0s));
  ASSERT_TRUE(pass_after(2s));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].batch,
            (std::vector<Notice>{{"Phone control", "Couldn't save the pairing key."}}));
}

TEST_F(EngineLoopTest, APhoneCommandThroughTheLinkIsAnsweredByTheLoop) {
  // The link's deadline is on the real monotonic clock.
  steady = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop->pass());
  std::future<EngineAnswer> answer = std::async(std::launch::async, [this] {
    return phone_links[0].ask("mode", Json{{"mode", "on"}});
  });
  while (answer.wait_for(5ms) != std::future_status::ready) {
    ASSERT_TRUE(loop->pass());
  }
  const EngineAnswer got = answer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ok"], true);
  EXPECT_EQ((*got)["panel"]["mode"], "on");
  EXPECT_EQ(state().settings.mode, Mode::always);
}

}  // namespace
}  // namespace kelo::testing
