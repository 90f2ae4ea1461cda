#include "platform/linux/apps.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/settings.h"
#include "fake_cgroups.h"
#include "platform/linux/process_control.h"
#include "sleeping_child.h"
#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::FakeCgroups;
using testing::SleepingChild;
using testing::TempDir;
using testing::ThreadedChild;

ProcessInfo listed(pid_t pid, pid_t parent, std::string name = {}) {
  ProcessInfo process;
  process.pid = pid;
  process.parent_pid = parent;
  process.name = std::move(name);
  return process;
}

constexpr const char* kSessionScope = "/user.slice/user-1000.slice/session-2.scope";

/// Real child processes (copies of `sleep` under app names) in a hand-made snapshot, a fake
/// cgroup tree for the unit lookup and a recorder in place of the user's systemd manager.
struct Scene {
  Scene() {
    system_.kelo_folder = folder_.path();
    system_.cgroups = cgroups_.source();
    system_.slowed_units = &slowed_units_;
    system_.set_unit_cpu_limit = [this](const std::string& unit, UnitCpu cpu) {
      unit_calls_.emplace_back(unit, cpu);
      return manager_accepts_;
    };
    settings_.app_rules = {{"slack", AppRule::pause},
                           {"firefox", AppRule::slow},
                           {"discord", AppRule::slow},
                           {"bash", AppRule::pause}};
  }

  /// Starts a program called `name`, in app unit `unit` when one is given (else in a login
  /// session scope), and lists it in the snapshot under `parent`.
  SleepingChild& start(const std::string& name, std::optional<std::string> unit = std::nullopt,
                       pid_t parent = ::getpid()) {
    const fs::path program = testing::copy_of_sleep(programs_.path(), name);
    auto& child = *children_.emplace_back(std::make_unique<SleepingChild>(program.string()));
    EXPECT_GT(child.pid(), 0);
    list(child.pid(), child.start_time(), program, name, unit, parent);
    return child;
  }
  /// Lists a running child in the snapshot and the cgroup tree as `start` does.
  void list(pid_t pid, std::uint64_t start_time, const fs::path& program, const std::string& name,
            const std::optional<std::string>& unit = std::nullopt, pid_t parent = ::getpid()) {
    if (unit) {
      cgroups_.process_in_unit(pid, program.string(), *unit);
    } else {
      cgroups_.process(pid, program.string(), kSessionScope);
    }
    snapshot_.push_back(ProcessInfo{.pid = pid,
                                    .parent_pid = parent,
                                    .name = name,
                                    .args = {name},
                                    .exe = program.string(),
                                    .cpu_time_ns = 0,
                                    .start_time = start_time,
                                    .owned = true});
  }

  AppRulesPass pass() {
    return AppRulesPass{snapshot_, settings_, Preset::full_speed, agents_, holds_, touched_};
  }
  bool apply() {
    auto rules = pass();
    return apply_app_rules(system_, rules).has_value();
  }
  std::vector<Touched> restore(const ProcessSnapshot& snapshot = {}) {
    return restore_apps(system_, touched_, snapshot);
  }

  TempDir folder_;
  TempDir programs_;
  FakeCgroups cgroups_;
  std::set<std::string> slowed_units_;
  std::vector<std::pair<std::string, UnitCpu>> unit_calls_;
  bool manager_accepts_ = true;
  AppSystem system_;
  Settings settings_;
  std::set<pid_t> agents_;
  std::set<pid_t> holds_;
  std::vector<Touched> touched_;
  ProcessSnapshot snapshot_;
  std::vector<std::unique_ptr<SleepingChild>> children_;
};

class AppRules : public ::testing::Test, public Scene {};

TEST_F(AppRules, PausesAndResumesThroughTheJournal) {
  auto& slack = start("slack");
  ASSERT_TRUE(apply());
  EXPECT_EQ(slack.state_becoming('T'), 'T');
  const Touched expected{.pid = static_cast<std::uint32_t>(slack.pid()),
                         .exe = "slack",
                         .start = slack.start_time(),
                         .paused = true,
                         .previous = kPreviousUnchanged,
                         .unit = std::nullopt};
  EXPECT_EQ(touched_, std::vector<Touched>{expected});
  EXPECT_EQ(load_touched(folder_.path()), touched_);

  // A second pass finds the process journalled and leaves it be.
  ASSERT_TRUE(apply());
  EXPECT_EQ(touched_.size(), 1u);

  EXPECT_TRUE(restore().empty());
  EXPECT_EQ(slack.state_becoming('S'), 'S');
}

TEST_F(AppRules, SlowsThroughTheAppUnitWhenCpuIsDelegated) {
  auto& firefox = start("firefox", "app-firefox-123.scope");
  ASSERT_TRUE(apply());
  ASSERT_EQ(touched_.size(), 1u);
  EXPECT_EQ(touched_[0].previous, kPreviousUnit);
  EXPECT_EQ(touched_[0].unit, "app-firefox-123.scope");
  EXPECT_EQ(unit_calls_, (decltype(unit_calls_){{"app-firefox-123.scope", UnitCpu::slowed}}));
  EXPECT_TRUE(slowed_units_.contains("app-firefox-123.scope"));
  EXPECT_EQ(firefox.nice(), 0);

  EXPECT_TRUE(restore().empty());
  const std::pair<std::string, UnitCpu> reset{"app-firefox-123.scope", UnitCpu::reset};
  EXPECT_EQ(unit_calls_.back(), reset);
  EXPECT_TRUE(slowed_units_.empty());
}

TEST_F(AppRules, TwoProcessesOfOneUnitLowerItOnce) {
  start("firefox", "app-firefox-9.scope");
  start("firefox", "app-firefox-9.scope");
  ASSERT_TRUE(apply());
  ASSERT_EQ(touched_.size(), 2u);
  EXPECT_EQ(touched_[0].unit, "app-firefox-9.scope");
  EXPECT_EQ(touched_[1].unit, "app-firefox-9.scope");
  EXPECT_EQ(unit_calls_.size(), 1u);
}

TEST_F(AppRules, FallsBackToTheNiceValueWhenNoUnitMayBeUsed) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
  };
  const Case cases[] = {
      {"cpu not delegated",
       [](Scene& t) {
         t.cgroups_.delegate("memory pids");
         t.start("firefox", "app-firefox-1.scope");
       }},
      {"terminal scope", [](Scene& t) { t.start("firefox", "vte-spawn-1f2e.scope"); }},
      {"app scope of a terminal",
       [](Scene& t) { t.start("firefox", "app-firefox-vte-spawn-7.scope"); }},
      {"scope of two programs",
       [](Scene& t) {
         t.start("firefox", "app-launcher-4.scope");
         t.cgroups_.process_in_unit(999999, "/usr/bin/discord", "app-launcher-4.scope");
       }},
      {"unit shared with an agent",
       [](Scene& t) {
         t.start("firefox", "app-firefox-2.scope");
         t.cgroups_.process_in_unit(999998, "/usr/bin/firefox", "app-firefox-2.scope");
         t.agents_.insert(999998);
       }},
      {"manager refuses",
       [](Scene& t) {
         t.manager_accepts_ = false;
         t.start("firefox", "app-firefox-3.scope");
       }},
      {"not in an app unit", [](Scene& t) { t.start("firefox"); }},
  };
  for (const auto& c : cases) {
    Scene t;
    c.setup(t);
    auto& firefox = *t.children_.front();
    ASSERT_TRUE(t.apply()) << c.name;
    ASSERT_EQ(t.touched_.size(), 1u) << c.name;
    EXPECT_EQ(t.touched_[0].previous, 0) << c.name;
    EXPECT_EQ(t.touched_[0].unit, std::nullopt) << c.name;
    EXPECT_EQ(firefox.nice(), 19) << c.name;
    for (const auto& [unit, cpu] : t.unit_calls_) {
      EXPECT_TRUE(t.manager_accepts_ == false) << c.name << ": lowered " << unit;
    }
    EXPECT_TRUE(t.restore().empty()) << c.name;
    EXPECT_EQ(firefox.nice(), 0) << c.name;
  }
}

TEST_F(AppRules, NiceReachesEveryThreadAndItsRestoreAlsoThoseStartedWhileSlowed) {
  ThreadedChild firefox(programs_.path(), "firefox", 3);
  ASSERT_GT(firefox.pid(), 0);
  list(firefox.pid(), firefox.start_time(), firefox.program(), "firefox");
  auto nice_of = [&] {
    std::vector<int> values;
    for (const pid_t thread : firefox.threads()) {
      values.push_back(read_nice(thread).value_or(99));
    }
    return values;
  };
  auto threads = firefox.threads();
  ASSERT_EQ(threads.size(), 4u);
  // One thread with a nice value of its own, which must come back as it was.
  const pid_t own = threads.back();
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(own), 5), 0);

  ASSERT_TRUE(apply());
  ASSERT_EQ(touched_.size(), 1u);
  EXPECT_EQ(touched_[0].previous, 0);
  const std::vector<std::pair<std::uint32_t, std::int64_t>> own_values{
      {static_cast<std::uint32_t>(own), 5}};
  EXPECT_EQ(touched_[0].threads, own_values);
  EXPECT_EQ(load_touched(folder_.path()), touched_);
  EXPECT_EQ(nice_of(), std::vector<int>(4, 19));

  // A thread started while slowed inherits 19 from the main thread.
  firefox.start_thread();
  ASSERT_EQ(firefox.threads().size(), 5u);
  EXPECT_EQ(nice_of(), std::vector<int>(5, 19));

  EXPECT_TRUE(restore().empty());
  for (const pid_t thread : firefox.threads()) {
    EXPECT_EQ(read_nice(thread), thread == own ? 5 : 0) << "thread " << thread;
  }
}

TEST_F(AppRules, NothingChangesWithoutTheJournalOnDisk) {
  auto& slack = start("slack");
  auto& firefox = start("firefox");
  // A folder where the journal's temporary file must go: every write fails, as on a full or
  // read-only disk.
  fs::create_directory(atomic_temp_path(folder_.path() / "touched.json", ::getpid()));
  EXPECT_FALSE(apply());
  EXPECT_TRUE(touched_.empty());
  EXPECT_FALSE(fs::exists(folder_ / "touched.json"));
  EXPECT_EQ(slack.state_settled(), 'S');
  EXPECT_EQ(firefox.nice(), 0);
}

TEST_F(AppRules, AProcessWhoseNiceCouldNotBeSetBackIsLeftAlone) {
  system_.running_as_root = false;
  auto& firefox = start("firefox");
  // Kelo's own RLIMIT_NICE decides; with a limit of 0 a process at nice 0 can't be put back.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NICE, &old), 0);
  rlimit none{0, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NICE, &none), 0);
  const bool saved = apply();
  ::setrlimit(RLIMIT_NICE, &old);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(touched_.empty());
  EXPECT_EQ(firefox.nice(), 0);
}

TEST_F(AppRules, AgentsTheirTreesAndHoldOwnersAreProtectedButNotTheirAncestorsOtherChildren) {
  // A terminal-like parent (its rule would pause it) runs an agent and, beside it, slack.
  auto& parent = start("bash");
  const pid_t agent = 999990;
  const pid_t agent_child = 999991;
  snapshot_.push_back(listed(agent, parent.pid(), "claude"));
  snapshot_.push_back(listed(agent_child, agent, "node"));
  auto& sibling = start("slack", std::nullopt, parent.pid());
  agents_ = {parent.pid(), agent, agent_child};
  // A hold owner runs slack too: a command run under a hold is never paused.
  const pid_t hold_owner = 999992;
  snapshot_.push_back(listed(hold_owner, ::getpid(), "kelo"));
  auto& held = start("slack", std::nullopt, hold_owner);
  holds_ = {hold_owner};

  ASSERT_TRUE(apply());
  EXPECT_EQ(sibling.state_becoming('T'), 'T');
  EXPECT_EQ(parent.state_settled(), 'S');
  EXPECT_EQ(held.state_settled(), 'S');
  ASSERT_EQ(touched_.size(), 1u);
  EXPECT_EQ(touched_[0].pid, static_cast<std::uint32_t>(sibling.pid()));
  EXPECT_TRUE(restore().empty());
}

TEST(ProtectedPids, AgentSetHoldOwnersAndTheirDescendants) {
  // 1 ─ 10 (user manager) ─┬─ 20 (terminal) ─┬─ 30 (agent) ─ 31 ─ 32
  //                        │                 └─ 40 (slack)
  //                        ├─ 50 (firefox)
  //                        └─ 60 (hold owner) ─ 61 ─ 62
  const ProcessSnapshot snapshot = {
      listed(10, 1),  listed(20, 10), listed(30, 20), listed(31, 30),
      listed(32, 31), listed(40, 20), listed(50, 10), listed(60, 10),
      listed(61, 60), listed(62, 61), listed(70, 70),
  };
  const std::set<pid_t> agents = {1, 10, 20, 30, 31, 32};
  EXPECT_EQ(protected_pids(snapshot, agents, {60}),
            (std::set<pid_t>{1, 10, 20, 30, 31, 32, 60, 61, 62}));
  EXPECT_EQ(protected_pids(snapshot, {}, {}), std::set<pid_t>{});
  EXPECT_EQ(protected_pids(snapshot, {}, {70}), std::set<pid_t>{70});
}

TEST_F(AppRules, ReappliesUnderANewRule) {
  auto& slack = start("slack");
  ASSERT_TRUE(apply());
  ASSERT_EQ(slack.state_becoming('T'), 'T');

  settings_.app_rules["slack"] = AppRule::slow;
  auto rules = pass();
  ASSERT_TRUE(reapply_app_rules(system_, rules));
  EXPECT_EQ(slack.state_becoming('S'), 'S');
  ASSERT_EQ(touched_.size(), 1u);
  EXPECT_FALSE(touched_[0].paused);
  EXPECT_EQ(slack.nice(), 19);

  settings_.app_rules["slack"] = AppRule::leave;
  ASSERT_TRUE(reapply_app_rules(system_, rules));
  EXPECT_TRUE(touched_.empty());
  EXPECT_EQ(slack.nice(), 0);
  EXPECT_FALSE(fs::exists(folder_ / "touched.json"));
}

TEST_F(AppRules, RestoreNeverTouchesAReusedPid) {
  auto& slack = start("slack");
  auto& firefox = start("firefox");
  ASSERT_EQ(::kill(slack.pid(), SIGSTOP), 0);
  ASSERT_EQ(slack.state_becoming('T'), 'T');
  ASSERT_TRUE(set_nice(firefox.pid(), firefox.start_time(), 7));
  // The journal names these pids with other start times: the processes it meant have gone.
  touched_ = {
      Touched{static_cast<std::uint32_t>(slack.pid()), "slack", slack.start_time() + 5, true,
              kPreviousUnchanged, std::nullopt},
      Touched{static_cast<std::uint32_t>(firefox.pid()), "firefox", firefox.start_time() + 5, false,
              0, std::nullopt},
      // Same pid and start time, another program: also not the journalled process.
      Touched{static_cast<std::uint32_t>(firefox.pid()), "thunderbird", firefox.start_time(), false,
              0, std::nullopt},
  };
  EXPECT_TRUE(restore().empty());
  EXPECT_EQ(slack.state_settled(), 'T');
  EXPECT_EQ(firefox.nice(), 7);
  // With a snapshot, its start time and name decide.
  EXPECT_TRUE(restore(snapshot_).empty());
  EXPECT_EQ(firefox.nice(), 7);
  ::kill(slack.pid(), SIGCONT);
}

TEST_F(AppRules, RestoreOfTheTwoMarkers) {
  auto& firefox = start("firefox");
  const auto pid = static_cast<std::uint32_t>(firefox.pid());
  // Recorded before a change that never happened, and no unit now: nothing to undo.
  touched_ = {
      Touched{pid, "firefox", firefox.start_time(), false, kPreviousUnchanged, std::nullopt}};
  EXPECT_TRUE(restore().empty());
  // Slowed through a unit that can no longer be found: kept while the process runs.
  touched_ = {Touched{pid, "firefox", firefox.start_time(), false, kPreviousUnit, std::nullopt}};
  EXPECT_EQ(restore(), touched_);
  // ... and dropped once it has ended.
  firefox.end();
  EXPECT_TRUE(restore().empty());
}

TEST_F(AppRules, AFailedUnitResetIsKeptForTheNextTry) {
  start("firefox", "app-firefox-5.scope");
  ASSERT_TRUE(apply());
  manager_accepts_ = false;
  EXPECT_EQ(restore(), touched_);
  EXPECT_TRUE(slowed_units_.contains("app-firefox-5.scope"));
}

}  // namespace
}  // namespace kelo
