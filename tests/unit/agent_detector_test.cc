/*
 * Tests agent detection on hand-made process tables and on real child processes. Hand-made tables
 * go with a temporary folder in place of /proc, which holds just the `uptime` file or `cwd` links
 * a test needs; real ones come from a snapshot cut down to this process's own tree. A detector
 * remembers CPU times, session folder times and last activity between `detect` calls, so rules
 * about change need at least two passes on the same detector, the first giving the baseline. Both
 * the wall-clock and the monotonic time are passed in, which lets most tests move time forward
 * without waiting.
 */
#include "ai/agent_detector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "agent_test_processes.h"
#include "ai/process_snapshot.h"
#include "temp_dir.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testing::copy_program;
using testing::Launch;
using testing::ScopedEnv;
using testing::SpawnedProcesses;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// The wall-clock time of a test's first pass. Later passes add a few seconds, so a `last_active`
// value tells which pass saw the activity; 0 in a record means that none did.
constexpr std::uint64_t kNow = 1'800'000'000;

// A process of the user's own with a fixed start time. Because the start time is the same on every
// call, pid 10 in two snapshots counts as one process going on, which the CPU measurements depend
// on.
ProcessInfo process(pid_t pid, pid_t parent, std::string name, std::vector<std::string> args = {}) {
  ProcessInfo info;
  info.pid = pid;
  info.parent_pid = parent;
  info.name = std::move(name);
  // `name` has been moved from by now, so the default argument list is built from `info.name`. It
  // stands for a program started with no arguments beyond its own name.
  info.args = args.empty() ? std::vector<std::string>{info.name} : std::move(args);
  info.owned = true;
  info.start_time = 1000;
  return info;
}

/// A real snapshot cut down to this test process and everything it started: agents that other
/// programs on the machine run at the same time would otherwise merge into the records.
ProcessSnapshot own_snapshot() {
  ProcessSnapshot all = take_process_snapshot();
  // The parent links are copied out before anything is erased: the filter below moves and drops
  // entries of `all`, so it must not look parents up there.
  std::unordered_map<pid_t, pid_t> parent_of;
  for (const ProcessInfo& info : all) {
    parent_of.emplace(info.pid, info.parent_pid);
  }
  auto ours = [&](pid_t pid) {
    // Climbs from a process towards the root until it meets this test process. The 64 steps end
    // the climb even if reused pids have made a cycle in the table, and a parent that is not
    // listed means the process is not ours.
    for (int step = 0; step < 64 && pid > 1; ++step) {
      if (pid == ::getpid()) {
        return true;
      }
      const auto parent = parent_of.find(pid);
      if (parent == parent_of.end()) {
        return false;
      }
      pid = parent->second;
    }
    return false;
  };
  std::erase_if(all, [&](const ProcessInfo& info) { return !ours(info.pid); });
  return all;
}

// The pointer leads into the given vector, so it is good only as long as that vector stays
// unchanged; take it again after another `detect`. Null means that no record has the id.
const AgentActivity* find_id(const std::vector<AgentActivity>& activities, std::string_view id) {
  auto found = std::ranges::find(activities, id, &AgentActivity::id);
  return found == activities.end() ? nullptr : &*found;
}

// A merged record carries the root pid of one instance only, so a second instance of the same
// agent is not found by its own pid. Null therefore means "no record is rooted here", not "this
// process is no agent".
const AgentActivity* find_root(const std::vector<AgentActivity>& activities, pid_t pid) {
  auto found = std::ranges::find(activities, pid, &AgentActivity::root_pid);
  return found == activities.end() ? nullptr : &*found;
}

// Keeps the order of the records, so a comparison with a list of ids checks the sorting as well.
std::vector<std::string> ids(const std::vector<AgentActivity>& activities) {
  std::vector<std::string> out;
  for (const AgentActivity& activity : activities) {
    out.push_back(activity.id);
  }
  return out;
}

// --- The catalogue -------------------------------------------------------------------------

TEST(AgentCatalogue, BuiltInAgentsInOrder) {
  // The order is part of the contract: where several entries fit a process, the earlier one takes
  // it, and the checks below pick entries by their index.
  const auto agents = builtin_agents();
  std::vector<std::string> agent_ids;
  for (const AgentSpec& agent : agents) {
    agent_ids.push_back(agent.id);
  }
  EXPECT_EQ(agent_ids,
            (std::vector<std::string>{"claude-code", "codex", "gemini", "cursor-agent", "opencode",
                                      "aider", "copilot", "amp", "goose", "ollama"}));
  EXPECT_EQ(agents[0].session_folders, std::vector<std::string>{".claude/projects"});
  EXPECT_EQ(agents[5].markers, (std::vector<std::string>{"aider-chat", "/bin/aider"}));
  EXPECT_EQ(agents[9].process_names, (std::vector<std::string>{"ollama", "ollama app"}));
  // Idle thresholds are percents of one CPU. An agent at or below its threshold counts as idle.
  EXPECT_EQ(agents[9].idle_cpu, 8.0);
  EXPECT_EQ(claude_app_agent().idle_cpu, 4.0);
}

TEST(AgentCatalogue, AppendedEntriesAndDisplayNames) {
  Settings settings;
  settings.custom_agents = {{"Bot", {"mybot", "botd"}, std::nullopt}, {"Slow", {"slow"}, 12.5}};
  settings.watched_apps = {{"blender", "Blender 4"}};
  const auto entries = agent_entries(settings);
  // Ten built-in entries, then two custom agents, then one watched app. The desktop app's entry is
  // not among them; it comes from `claude_app_agent()`.
  ASSERT_EQ(entries.size(), 13u);
  // A custom agent without a threshold of its own gets 1.0, while a watched app gets 2.0. The
  // prefixes "custom:" and "app:" keep the users' entries apart from built-in ids.
  EXPECT_EQ(entries[10], (AgentSpec{"custom:Bot", "Bot", {"mybot", "botd"}, {}, {}, 1.0}));
  EXPECT_EQ(entries[11].idle_cpu, 12.5);
  EXPECT_EQ(entries[12], (AgentSpec{"app:blender", "Blender 4", {"blender"}, {}, {}, 2.0}));

  EXPECT_EQ(agent_display_name("gemini"), "Gemini CLI");
  EXPECT_EQ(agent_display_name("claude-app"), "Claude app");
  // Names of watched apps and custom agents exist only in the settings, so without settings such
  // an id has no display name.
  EXPECT_EQ(agent_display_name("app:blender"), std::nullopt);
  EXPECT_EQ(agent_display_name("app:blender", settings), "Blender 4");
  EXPECT_EQ(agent_display_name("custom:Bot", settings), "Bot");
  EXPECT_EQ(agent_display_name("nobody", settings), std::nullopt);
}

TEST(AgentCatalogue, ScriptInterpreters) {
  for (std::string_view name : {"node", "bun", "deno", "python", "python3", "pythonw", "python3.11",
                                "python3.12", "node20"}) {
    EXPECT_TRUE(is_script_interpreter(name)) << name;
  }
  // Only a version made of digits and dots may follow the interpreter's name. "nodejs" and
  // "python-config" go on with something else, "3.11" has no name before the version, and
  // "xpython3" does not begin with one.
  for (std::string_view name : {"bash", "nodejs", "python-config", "3.11", "", "xpython3"}) {
    EXPECT_FALSE(is_script_interpreter(name)) << name;
  }
}

// --- Matching --------------------------------------------------------------------------------

struct MatchCase {
  std::string label;
  ProcessInfo process;
  // Empty when the process must not produce any record.
  std::vector<std::string> expected_ids;
  bool count_claude_app = true;
};

TEST(AgentDetector, MatchesProcessesToAgents) {
  // The path of the executable is what tells the desktop app from the command-line agent, as both
  // can run under the name "claude". With the app not counted, such a process must not fall back
  // to "claude-code" either.
  auto with_exe = [](ProcessInfo info, std::string exe) {
    info.exe = std::move(exe);
    return info;
  };
  auto foreign = [](ProcessInfo info) {
    info.owned = false;
    return info;
  };
  // Markers are looked for in the first four arguments, the interpreter itself being the first.
  // With "node", "--a", "--b" in front the path is the fourth and matches; one more option makes
  // it the fifth and hides it.
  const std::string marker_path = "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js";
  const std::vector<MatchCase> cases = {
      {"marker in the second argument",
       process(10, 1, "node", {"node", marker_path}),
       {"claude-code"}},
      {"marker in the fourth argument",
       process(10, 1, "node", {"node", "--a", "--b", marker_path}),
       {"claude-code"}},
      {"marker in the fifth argument",
       process(10, 1, "node", {"node", "--a", "--b", "--c", marker_path}),
       {}},
      {"marker of a later entry", process(10, 1, "bun", {"bun", "x", "@openai/codex"}), {"codex"}},
      {"versioned python",
       process(10, 1, "python3.11", {"python3", "/home/u/.local/bin/aider"}),
       {"aider"}},
      {"marker under a shell", process(10, 1, "bash", {"bash", "-c", "npx @openai/codex"}), {}},
      {"by name", process(10, 1, "codex"), {"codex"}},
      {"name with a space", process(10, 1, "ollama app"), {"ollama"}},
      {"someone else's process", foreign(process(10, 1, "claude")), {}},
      {"desktop app counted",
       with_exe(process(10, 1, "claude"), "/opt/Claude-Desktop/claude"),
       {"claude-app"}},
      {"desktop app not counted",
       with_exe(process(10, 1, "claude"), "/opt/Claude-Desktop/claude"),
       {},
       false},
      {"desktop app, Windows path",
       with_exe(process(10, 1, "claude"),
                "C:\\Users\\me\\AppData\\Local\\AnthropicClaude\\app-1\\claude.exe"),
       {"claude-app"}},
      {"desktop app folder with a space",
       with_exe(process(10, 1, "electron"), "/Applications/Claude Desktop/electron"),
       {"claude-app"}},
      {"custom agent", process(10, 1, "mybot"), {"custom:Bot"}},
      {"built-in entry before a custom one", process(10, 1, "claude"), {"claude-code"}},
      {"watched app", process(10, 1, "blender"), {"app:blender"}},
      {"no agent", process(10, 1, "vim"), {}},
  };
  for (const MatchCase& row : cases) {
    SCOPED_TRACE(row.label);
    // A new folder and a new detector for each row, so that nothing remembered from one row can
    // reach the next.
    TempDir proc;
    Settings settings;
    settings.count_claude_app = row.count_claude_app;
    // This custom agent claims "claude" as well, which sets it against the built-in entry for the
    // same name; the built-in one must win.
    settings.custom_agents = {{"Bot", {"mybot", "claude"}, std::nullopt}};
    settings.watched_apps = {{"blender", "Blender"}};
    AgentDetector detector(proc.path());
    detector.detect({row.process}, settings, kNow);
    EXPECT_EQ(ids(detector.activities()), row.expected_ids);
  }
}

TEST(AgentDetector, FollowsTheUsersAgentsAndWatchedAppsAsTheyChangeBetweenPasses) {
  TempDir proc;
  AgentDetector detector(proc.path());
  // The same two processes are used in every pass, so each difference in the results comes from
  // the settings alone.
  const ProcessSnapshot snapshot = {process(10, 1, "mybot"), process(11, 1, "blender")};
  Settings settings;
  detector.detect(snapshot, settings, kNow);
  EXPECT_EQ(ids(detector.activities()), std::vector<std::string>{});

  settings.custom_agents = {{"Bot", {"mybot"}, std::nullopt}};
  // Settings are read anew on each pass: a detector that kept the entries of its first pass would
  // still find nothing here.
  detector.detect(snapshot, settings, kNow + 2);
  EXPECT_EQ(ids(detector.activities()), std::vector<std::string>{"custom:Bot"});

  // The same agent under another name, and a watched app added.
  settings.custom_agents = {{"Helper", {"mybot"}, std::nullopt}};
  settings.watched_apps = {{"blender", "Blender"}};
  detector.detect(snapshot, settings, kNow + 4);
  EXPECT_EQ(ids(detector.activities()), (std::vector<std::string>{"custom:Helper", "app:blender"}));
  // Stops the test before the index below could read past the end of a shorter list.
  ASSERT_EQ(detector.activities().size(), 2U);
  EXPECT_EQ(detector.activities()[1].name, "Blender");

  // A watched app's id is made from its process name, so renaming it changes only the text shown.
  // A custom agent's id holds its name, which is why "Bot" came back as "custom:Helper" above.
  settings.watched_apps.front().name = "Blender 4";
  detector.detect(snapshot, settings, kNow + 6);
  ASSERT_EQ(detector.activities().size(), 2U);
  EXPECT_EQ(detector.activities()[1].name, "Blender 4");

  // Removing the entries must also remove their records, although both processes are still
  // running.
  settings.custom_agents.clear();
  settings.watched_apps.clear();
  detector.detect(snapshot, settings, kNow + 8);
  EXPECT_EQ(ids(detector.activities()), std::vector<std::string>{});
}

TEST(AgentDetector, RealInterpreterMatchesByMarkerInItsFirstFourArguments) {
  TempDir dir;
  // Session folders are looked up under HOME. Pointing it at an empty folder keeps the transcripts
  // of the person running the tests out of the result.
  ScopedEnv home("HOME", dir.path().c_str());
  // The marker is part of the folder path, so the script needs no telling file name: the
  // interpreter gets the path as its second argument.
  const auto script = dir / "@anthropic-ai/claude-code/cli.py";
  std::filesystem::create_directories(script.parent_path());
  std::ofstream(script) << "import time\ntime.sleep(600)\n";
  SpawnedProcesses processes;
  const pid_t second = processes.start({"/usr/bin/python3", {"python3", script.string()}}).pid;
  // Here the marker is the fifth argument, after "python3", "-c", the code and "x". The process is
  // as real as the first one, and only the position of the marker keeps it from matching.
  const pid_t fifth = processes
                          .start({"/usr/bin/python3",
                                  {"python3", "-c", "import time; time.sleep(600)", "x",
                                   "@anthropic-ai/claude-code"}})
                          .pid;

  // Without a folder argument the detector reads the real /proc, as it must for processes that
  // really run.
  AgentDetector detector;
  detector.detect(own_snapshot(), Settings{}, kNow);
  const AgentActivity* matched = find_root(detector.activities(), second);
  ASSERT_NE(matched, nullptr);
  EXPECT_EQ(matched->id, "claude-code");
  EXPECT_EQ(matched->name, "Claude Code");
  EXPECT_EQ(find_root(detector.activities(), fifth), nullptr);
  EXPECT_TRUE(detector.agent_pids().contains(second));
  EXPECT_FALSE(detector.agent_pids().contains(fifth));
}

TEST(AgentDetector, NestedInstancesOfTheSameAgentCountOnce) {
  TempDir dir;
  const auto claude = copy_program("/bin/sleep", dir / "claude");
  const auto codex = copy_program("/bin/sleep", dir / "codex");
  SpawnedProcesses processes;
  // The second `Launch` describes a child that the first program starts, which gives a real parent
  // and child pair: `pid` is the outer process and `child_pid` the inner one.
  const auto claude_in_claude =
      processes.start({claude, {"claude", "600"}}, Launch{claude, {"claude", "600"}});
  const auto codex_in_claude =
      processes.start({claude, {"claude", "600"}}, Launch{codex, {"codex", "600"}});

  AgentDetector detector;
  detector.detect(own_snapshot(), Settings{}, kNow);
  const auto& activities = detector.activities();
  // The inner claude is no instance of its own: the outer one is.
  EXPECT_EQ(find_root(activities, claude_in_claude.child_pid), nullptr);
  // Both outer claude processes merge into one "claude-code" record. It is found by this pid
  // because this tree was started first and the record keeps the root of the first instance.
  const AgentActivity* outer = find_root(activities, claude_in_claude.pid);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->id, "claude-code");
  // A codex started by claude is a codex instance of its own.
  const AgentActivity* inner_codex = find_root(activities, codex_in_claude.child_pid);
  ASSERT_NE(inner_codex, nullptr);
  EXPECT_EQ(inner_codex->id, "codex");

  // Both claude trees and their ancestors (this test process) belong to agents.
  for (pid_t pid : {claude_in_claude.pid, claude_in_claude.child_pid, codex_in_claude.pid,
                    codex_in_claude.child_pid, ::getpid()}) {
    // `agent_pids` is wider than the roots in the records: it also holds what the agents started
    // and the processes above them, such as the shell or terminal an agent runs in.
    EXPECT_TRUE(detector.agent_pids().contains(pid)) << pid;
  }
  // Process 1 is above everything, but the climb through the ancestors must leave it out.
  EXPECT_FALSE(detector.agent_pids().contains(1));
}

TEST(AgentDetector, ClaudeDesktopAppCountsOnlyWhenAskedFor) {
  TempDir dir;
  // The process is named "claude" just like the command-line agent; the folder "claude-desktop" in
  // its path is what makes it the desktop app.
  const auto app = copy_program("/bin/sleep", dir / "claude-desktop/claude");
  SpawnedProcesses processes;
  const pid_t pid = processes.start({app, {"claude", "600"}}).pid;
  // One snapshot serves both detectors, so the setting is the only difference between them.
  const ProcessSnapshot snapshot = own_snapshot();

  Settings settings;
  settings.count_claude_app = false;
  AgentDetector ignoring;
  ignoring.detect(snapshot, settings, kNow);
  EXPECT_EQ(find_root(ignoring.activities(), pid), nullptr);
  // An app that is not counted must not be listed as belonging to an agent either.
  EXPECT_FALSE(ignoring.agent_pids().contains(pid));

  settings.count_claude_app = true;
  AgentDetector counting;
  counting.detect(snapshot, settings, kNow);
  const AgentActivity* found = find_root(counting.activities(), pid);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "claude-app");
  EXPECT_EQ(found->name, "Claude app");
}

// --- CPU, threshold and merging --------------------------------------------------------------

/// Two passes over hand-made snapshots: `first` at monotonic time 0, `second` after `elapsed`.
struct TwoPasses {
  explicit TwoPasses(const std::filesystem::path& proc_root) : detector(proc_root) {}
  void run(const ProcessSnapshot& first, const ProcessSnapshot& second, const Settings& settings,
           std::chrono::duration<double> elapsed = 1s) {
    // The first pass only stores the CPU totals. The second divides their growth by the monotonic
    // time in between: 10,000,000 ns more over the default 1 s is 1% of one CPU.
    detector.detect(first, settings, kNow, start);
    // The wall clock moves by 2 s whatever `elapsed` is. A detector that measured with the wall
    // clock instead of the monotonic one would report half the expected percents.
    detector.detect(second, settings, kNow + 2,
                    start + std::chrono::duration_cast<Clock::duration>(elapsed));
  }
  AgentDetector detector;
  Clock::time_point start{};
};

// `cpu_time_ns` is a running total since the process started, not the use in one pass. A different
// `start` under the same pid stands for a new process that was given a reused pid.
ProcessInfo with_cpu(ProcessInfo info, std::uint64_t cpu_time_ns, std::uint64_t start = 1000) {
  info.cpu_time_ns = cpu_time_ns;
  info.start_time = start;
  return info;
}

struct CpuCase {
  std::string label;
  ProcessSnapshot first;
  ProcessSnapshot second;
  double elapsed_seconds;
  bool active;
  // Expected percent of one CPU, summed over the agent's process tree. It is 0 where the two
  // passes give nothing that can be compared.
  double cpu;
};

TEST(AgentDetector, CpuAboveTheIdleThresholdIsActivity) {
  constexpr std::uint64_t k1Percent = 10'000'000;  // of one CPU over one second
  // The threshold must be passed, not just reached: 1.0% is idle and 1.01% is active. The tree row
  // adds 5,000,000 and 10,000,000 ns to 1.5%, and 40,000,000 ns over 4 s is again only 1%. Passes
  // 0.2 s apart, a changed start time and a falling total all read as 0 rather than as a huge or
  // negative share.
  const std::vector<CpuCase> cases = {
      {"exactly the threshold",
       {with_cpu(process(10, 1, "claude"), 0)},
       {with_cpu(process(10, 1, "claude"), k1Percent)},
       1.0,
       false,
       1.0},
      {"just above it",
       {with_cpu(process(10, 1, "claude"), 0)},
       {with_cpu(process(10, 1, "claude"), k1Percent + 100'000)},
       1.0,
       true,
       1.01},
      {"summed over the tree",
       {with_cpu(process(10, 1, "claude"), 0), with_cpu(process(11, 10, "rg"), 0)},
       {with_cpu(process(10, 1, "claude"), k1Percent / 2),
        with_cpu(process(11, 10, "rg"), k1Percent)},
       1.0,
       true,
       1.5},
      {"over the elapsed time",
       {with_cpu(process(10, 1, "claude"), 0)},
       {with_cpu(process(10, 1, "claude"), 4 * k1Percent)},
       4.0,
       false,
       1.0},
      {"too soon after the last pass",
       {with_cpu(process(10, 1, "claude"), 0)},
       {with_cpu(process(10, 1, "claude"), 100 * k1Percent)},
       0.2,
       false,
       0.0},
      {"a reused pid",
       {with_cpu(process(10, 1, "claude"), 0, 1000)},
       {with_cpu(process(10, 1, "claude"), 100 * k1Percent, 2000)},
       1.0,
       false,
       0.0},
      {"CPU time that went down",
       {with_cpu(process(10, 1, "claude"), 100 * k1Percent)},
       {with_cpu(process(10, 1, "claude"), k1Percent)},
       1.0,
       false,
       0.0},
      {"watched app below 2%",
       {with_cpu(process(10, 1, "blender"), 0)},
       {with_cpu(process(10, 1, "blender"), 2 * k1Percent)},
       1.0,
       false,
       2.0},
      {"watched app above 2%",
       {with_cpu(process(10, 1, "blender"), 0)},
       {with_cpu(process(10, 1, "blender"), 3 * k1Percent)},
       1.0,
       true,
       3.0},
      {"ollama below its own threshold",
       {with_cpu(process(10, 1, "ollama"), 0)},
       {with_cpu(process(10, 1, "ollama"), 7 * k1Percent)},
       1.0,
       false,
       7.0},
  };
  for (const CpuCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir proc;
    Settings settings;
    // Rows that have no "blender" process are not affected by this entry: a watched app that is
    // not running has no record.
    settings.watched_apps = {{"blender", "Blender"}};
    TwoPasses passes(proc.path());
    passes.run(row.first, row.second, settings, std::chrono::duration<double>(row.elapsed_seconds));
    ASSERT_EQ(passes.detector.activities().size(), 1u);
    const AgentActivity& activity = passes.detector.activities()[0];
    EXPECT_NEAR(activity.cpu, row.cpu, 1e-9);
    // Activity is stamped with the wall-clock time of the pass that saw it, here the second one.
    EXPECT_EQ(activity.last_active, row.active ? kNow + 2 : 0);
    // The folder has no `uptime` file, so the rule about started commands is off, and "rg" under
    // "claude" adds only its CPU time.
    EXPECT_FALSE(activity.spawned_command);
  }
}

TEST(AgentDetector, TheFirstPassNeverCountsAsActivity) {
  TempDir proc;
  AgentDetector detector(proc.path());
  // 500 s of CPU time is a large total, but it may all be from long ago. Without an earlier total
  // to subtract, it says nothing about the present.
  detector.detect({with_cpu(process(10, 1, "claude"), 500'000'000'000)}, Settings{}, kNow);
  ASSERT_EQ(detector.activities().size(), 1u);
  EXPECT_EQ(detector.activities()[0].cpu, 0);
  EXPECT_EQ(detector.activities()[0].last_active, 0u);
  // The lookup by id reports "never active" as absent, whereas the record uses 0 for it.
  EXPECT_EQ(detector.last_active("claude-code"), std::nullopt);
  EXPECT_TRUE(detector.top_cpu().empty());
}

TEST(AgentDetector, TwoInstancesMergeIntoOneRecord) {
  TempDir proc;
  std::filesystem::create_directories(proc / "200");
  std::filesystem::create_directories(proc / "300");
  // The target of the link need not exist: the project name is taken from the link's text, and
  // /srv/alpha is never opened.
  std::filesystem::create_symlink("/srv/alpha", proc / "200/cwd");
  std::filesystem::create_symlink("/srv/beta", proc / "300/cwd");
  // Only the second instance is busy: the record must still show the agent as active now.
  const ProcessSnapshot first = {with_cpu(process(200, 1, "codex"), 0),
                                 with_cpu(process(201, 200, "node"), 0),
                                 with_cpu(process(300, 1, "codex"), 0)};
  // Over one second the first tree uses 2,000,000 + 3,000,000 ns, which is 0.5%, and the second
  // instance 20,000,000 ns, which is 2%. The merged record shows the sum, 2.5%.
  const ProcessSnapshot second = {with_cpu(process(200, 1, "codex"), 2'000'000),
                                  with_cpu(process(201, 200, "node"), 3'000'000),
                                  with_cpu(process(300, 1, "codex"), 20'000'000)};
  TwoPasses passes(proc.path());
  passes.run(first, second, Settings{});

  ASSERT_EQ(passes.detector.activities().size(), 1u);
  const AgentActivity& codex = passes.detector.activities()[0];
  EXPECT_EQ(codex.id, "codex");
  EXPECT_EQ(codex.instances, 2u);
  EXPECT_NEAR(codex.cpu, 2.5, 1e-9);
  // Project and root pid come from the first instance in the snapshot, even though the other one
  // is busy. Only the CPU share, the count and the activity time are combined.
  EXPECT_EQ(codex.project, "alpha");
  EXPECT_EQ(codex.root_pid, 200);
  EXPECT_EQ(codex.last_active, kNow + 2);
}

TEST(AgentDetector, RecordsAreSortedByLastActiveStably) {
  TempDir proc;
  AgentDetector detector(proc.path());
  const Clock::time_point start{};
  // The CPU arguments are running totals, so an agent is busy in a pass only if its number is
  // higher than in the pass before; repeating a number means quiet.
  auto pass = [&](std::uint64_t now, int second, std::uint64_t gemini_cpu,
                  std::uint64_t codex_cpu) {
    detector.detect(
        {with_cpu(process(10, 1, "claude"), 0), with_cpu(process(20, 1, "gemini"), gemini_cpu),
         with_cpu(process(30, 1, "codex"), codex_cpu), with_cpu(process(40, 1, "goose"), 0)},
        Settings{}, now, start + std::chrono::seconds(second));
  };
  // The baseline pass: nobody has been active yet, all times are equal, and the records stay in
  // snapshot order.
  pass(kNow, 0, 0, 0);
  EXPECT_EQ(ids(detector.activities()),
            (std::vector<std::string>{"claude-code", "gemini", "codex", "goose"}));
  // codex gains 50,000,000 ns in one second, which is 5%, and moves to the front. The other three
  // still have time 0 and keep their order.
  pass(kNow + 2, 1, 0, 50'000'000);  // codex busy
  EXPECT_EQ(ids(detector.activities()),
            (std::vector<std::string>{"codex", "claude-code", "gemini", "goose"}));
  // codex is quiet now but keeps its time from the pass before, so it stays ahead of the two that
  // were never active.
  pass(kNow + 4, 2, 50'000'000, 50'000'000);  // gemini busy, codex quiet
  EXPECT_EQ(ids(detector.activities()),
            (std::vector<std::string>{"gemini", "codex", "claude-code", "goose"}));
  pass(kNow + 6, 3, 50'000'000, 100'000'000);  // codex again
  EXPECT_EQ(ids(detector.activities()),
            (std::vector<std::string>{"codex", "gemini", "claude-code", "goose"}));
  // Both busy in the same pass: equal times keep the order the instances were found in.
  pass(kNow + 8, 4, 100'000'000, 150'000'000);
  // codex led after the pass before, yet gemini comes first now. The stable sort has to start from
  // the snapshot order each time; starting from the last sorted list would leave codex in front.
  EXPECT_EQ(ids(detector.activities()),
            (std::vector<std::string>{"gemini", "codex", "claude-code", "goose"}));
}

// --- Project ---------------------------------------------------------------------------------

TEST(AgentDetector, ProjectComesFromTheWorkingFolder) {
  TempDir dir;
  const auto home = dir / "home";
  std::filesystem::create_directories(home / "work/kelo");
  // HOME may end in a slash while the link text does not, and the two must still be recognised as
  // the same folder.
  const auto home_with_slash = home.string() + "/";
  ScopedEnv home_env("HOME", home_with_slash.c_str());
  TempDir proc;
  struct Row {
    std::optional<std::string> cwd;
    std::optional<std::string> project;
  };
  // The project is the last part of the working folder's path once "." parts are gone. The root
  // folder has no last part and so no project, and the home folder is shown as "~" instead of its
  // own name.
  const std::vector<Row> rows = {
      {home.string(), "~"},
      {(home / "work/kelo").string(), "kelo"},
      {(home / "work/./kelo").string(), "kelo"},
      {"/", std::nullopt},
      {std::nullopt, std::nullopt},  // unreadable link
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cwd.value_or("(none)"));
    // Clears the link of the row before: creating a symbolic link where one already exists fails
    // with an exception.
    std::filesystem::remove_all(proc / "10");
    std::filesystem::create_directories(proc / "10");
    if (row.cwd) {
      std::filesystem::create_symlink(*row.cwd, proc / "10/cwd");
    }
    AgentDetector detector(proc.path());
    detector.detect({process(10, 1, "claude")}, Settings{}, kNow);
    ASSERT_EQ(detector.activities().size(), 1u);
    EXPECT_EQ(detector.activities()[0].project, row.project);
  }
}

TEST(AgentDetector, RealAgentWorkingInTheHomeFolderShowsTilde) {
  TempDir dir;
  const auto home = dir / "home";
  const auto project = dir / "home/site";
  std::filesystem::create_directories(project);
  ScopedEnv home_env("HOME", home.c_str());
  const auto claude = copy_program("/bin/sleep", dir / "bin/claude");
  // Two different agents are needed here. Two instances of one agent would merge into one record,
  // which shows the project of the first instance only.
  const auto codex = copy_program("/bin/sleep", dir / "bin/codex");
  SpawnedProcesses processes;
  // The third value of `Launch` is the folder the process starts in, which the detector reads back
  // through the real /proc.
  const pid_t in_home = processes.start({claude, {"claude", "600"}, home}).pid;
  const pid_t in_project = processes.start({codex, {"codex", "600"}, project}).pid;

  AgentDetector detector;
  detector.detect(own_snapshot(), Settings{}, kNow);
  const AgentActivity* claude_record = find_root(detector.activities(), in_home);
  const AgentActivity* codex_record = find_root(detector.activities(), in_project);
  ASSERT_NE(claude_record, nullptr);
  ASSERT_NE(codex_record, nullptr);
  EXPECT_EQ(claude_record->project, "~");
  EXPECT_EQ(codex_record->project, "site");
}

// --- A real busy process ---------------------------------------------------------------------

TEST(AgentDetector, BusyWatchedAppIsActiveAndTopOfTheCpuList) {
  TempDir dir;
  // Linux takes the process name from the file that is executed, so a copy of the shell under this
  // name shows up as "blender".
  const auto blender = copy_program("/bin/sh", dir / "blender");
  SpawnedProcesses processes;
  const pid_t pid = processes.start({blender, {"blender", "-c", "while :; do :; done"}}).pid;
  Settings settings;
  settings.watched_apps = {{"blender", "Blender"}};

  // The elapsed time is given as a full second while a fraction of it really passes: the
  // loop's CPU then reads lower than it is, never higher, and still far above 2%.
  AgentDetector detector;
  const Clock::time_point start{};
  detector.detect(own_snapshot(), settings, kNow, start);
  std::this_thread::sleep_for(300ms);
  // A loop that had a whole CPU for the 0.3 s comes out at about 30%. Even on a crowded machine
  // that gives it a tenth of a CPU, 3% would still pass the 2% threshold.
  detector.detect(own_snapshot(), settings, kNow + 2, start + 1s);

  const AgentActivity* record = find_id(detector.activities(), "app:blender");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->root_pid, pid);
  EXPECT_EQ(record->name, "Blender");
  EXPECT_GT(record->cpu, 2.0);
  EXPECT_EQ(record->last_active, kNow + 2);
  EXPECT_EQ(detector.last_active("app:blender"), kNow + 2);
  const auto& top = detector.top_cpu();
  // The CPU list is keyed by process name, so the entry to look for is "blender" and not the
  // display name "Blender".
  EXPECT_NE(std::ranges::find(top, "blender", &ProcessCpu::name), top.end());
}

// --- Commands started by an agent ------------------------------------------------------------

struct ChildCase {
  std::string label;
  std::uint64_t root_age;       ///< seconds the agent has run
  std::uint64_t child_started;  ///< seconds after the agent started
  std::string child_name;
  // Whether the command must count as activity of the agent at the top of the tree.
  bool spawned;
};

TEST(AgentDetector, ACommandStartedByARunningAgentIsActivity) {
  // Process start times are clock ticks since boot, so the seconds in the table are multiplied by
  // this rate before they go into a `ProcessInfo`.
  const std::uint64_t ticks = clock_ticks_per_second();
  // A command counts if it started more than 30 s after the agent and is less than an hour old.
  // This skips helpers that come up with the agent and servers left running for long. For an agent
  // of 5000 s, a child started at 1400 s is an hour old and does not count, while one started at
  // 1401 s does.
  const std::vector<ChildCase> cases = {
      {"started at 31 s", 1000, 31, "cargo", true},
      {"started at 30 s", 1000, 30, "cargo", false},
      {"started at once", 1000, 0, "cargo", false},
      {"an hour old", 5000, 5000 - 3600, "cargo", false},
      {"just under an hour old", 5000, 5000 - 3599, "cargo", true},
      {"a nested instance of the same agent", 1000, 100, "claude", false},
      {"another agent", 1000, 100, "codex", true},
  };
  for (const ChildCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir proc;
    const std::uint64_t boot_offset = 50;  // the agent started 50 s after boot
    // With the agent started 50 s after boot and 1000 s old, the uptime is 1050 s. A command's age
    // is this uptime less its start time.
    const std::uint64_t uptime = boot_offset + row.root_age;
    std::ofstream(proc / "uptime") << uptime << ".25 1.00\n";
    ProcessInfo agent = process(10, 1, "claude");
    agent.start_time = boot_offset * ticks;
    // The shell sits between the agent and the command, so the rule has to look at all descendants
    // and not just at direct children. It started one second after the agent, within the first 30
    // s, and so never counts itself.
    ProcessInfo shell = process(11, 10, "bash");
    shell.start_time = agent.start_time + ticks;
    ProcessInfo child = process(12, 11, row.child_name);
    child.start_time = agent.start_time + row.child_started * ticks;

    AgentDetector detector(proc.path());
    detector.detect({agent, shell, child}, Settings{}, kNow);
    const AgentActivity* record = find_id(detector.activities(), "claude-code");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->spawned_command, row.spawned);
    // There is a single pass and so no CPU share: the started command alone must be enough to set
    // the time.
    EXPECT_EQ(record->last_active, row.spawned ? kNow : 0);
    EXPECT_EQ(record->cpu, 0);
  }
}

TEST(AgentDetector, WithoutAnUptimeTheChildRuleIsSkipped) {
  TempDir proc;  // no uptime file
  ProcessInfo agent = process(10, 1, "claude");
  agent.start_time = 0;
  ProcessInfo child = process(11, 10, "cargo");
  // At 100 s after the agent this child is past the 30 s limit. Without the uptime its age cannot
  // be worked out, and the detector then reports no command instead of assuming a recent one.
  child.start_time = 100 * clock_ticks_per_second();
  AgentDetector detector(proc.path());
  detector.detect({agent, child}, Settings{}, kNow);
  ASSERT_EQ(detector.activities().size(), 1u);
  EXPECT_FALSE(detector.activities()[0].spawned_command);
}

TEST(AgentDetector, RealChildOfALongRunningAgent) {
  TempDir dir;
  const auto claude = copy_program("/bin/sleep", dir / "claude");
  const auto make = copy_program("/bin/sleep", dir / "make");
  SpawnedProcesses processes;
  const auto started = processes.start({claude, {"claude", "600"}}, Launch{make, {"make", "600"}});

  // Started together: the child came within the agent's first 30 seconds.
  ProcessSnapshot snapshot = own_snapshot();
  AgentDetector fresh;
  fresh.detect(snapshot, Settings{}, kNow);
  // Says which processes and start times the pass saw, should this ever fail on a slow machine.
  std::string seen;
  for (const ProcessInfo& info : snapshot) {
    seen += std::to_string(info.pid) + "<" + std::to_string(info.parent_pid) + " " + info.name +
            " @" + std::to_string(info.start_time) + "; ";
  }
  SCOPED_TRACE(seen);
  const AgentActivity* record = find_root(fresh.activities(), started.pid);
  ASSERT_NE(record, nullptr) << ::testing::PrintToString(ids(fresh.activities()));
  EXPECT_FALSE(record->spawned_command);
  EXPECT_EQ(record->last_active, 0u);

  // The same agent as if it had started a minute earlier.
  auto agent = std::ranges::find(snapshot, started.pid, &ProcessInfo::pid);
  ASSERT_NE(agent, snapshot.end());
  // Moves only the agent's start back, which leaves its child starting about 60 s after it and so
  // past the 30 s limit. The start time is unsigned, and the minimum keeps it from wrapping round
  // on a machine that booted less than a minute ago.
  agent->start_time -= std::min<std::uint64_t>(agent->start_time, 60 * clock_ticks_per_second());
  // A new detector, so that the result rests on the changed snapshot and not on anything the first
  // one remembered.
  AgentDetector older;
  older.detect(snapshot, Settings{}, kNow);
  record = find_root(older.activities(), started.pid);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->spawned_command);
  EXPECT_EQ(record->last_active, kNow);
  // The child is no agent itself, but it belongs to one and must be listed with it.
  EXPECT_TRUE(older.agent_pids().contains(started.child_pid));
}

// --- Session folders -------------------------------------------------------------------------

void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0) {
  // The two entries are the access time and the modification time. A failed assertion in this
  // helper ends only the helper, and the calling test goes on with the failure recorded.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// Gives everything under `folder` the same old time, so that one change stands out.
void age_tree(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    set_mtime(entry.path(), 1'000'000);
  }
}

TEST(AgentDetector, WritesInTheSessionFolderAreActivity) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const auto projects = dir / ".claude/projects";
  // Levels are counted from the session folder: a, b, c and d are the first four, so a file in d
  // is on the fifth level and a file in d/e on the sixth. The search goes five levels deep.
  const auto deep = projects / "a/b/c/d";
  std::filesystem::create_directories(deep / "e");
  std::filesystem::create_directories(dir / "elsewhere");
  std::ofstream(projects / "-work-kelo.jsonl") << "{}\n";
  std::ofstream(projects / ".hidden") << "x";
  std::ofstream(deep / "depth5.jsonl") << "{}\n";
  std::ofstream(deep / "e/depth6.jsonl") << "{}\n";
  std::ofstream(dir / "elsewhere/linked.jsonl") << "{}\n";
  std::filesystem::create_directory_symlink(dir / "elsewhere", projects / "link");
  age_tree(projects);
  // The walk in `age_tree` does not enter linked folders, so the file behind the link still has
  // the present time and must be aged separately.
  set_mtime(dir / "elsewhere/linked.jsonl", 1'000'000);

  TempDir proc;
  AgentDetector detector(proc.path());
  std::uint64_t now = kNow;
  const Clock::time_point start{};
  int pass_number = 0;
  // Runs one more pass and tells whether it counted as activity. The process uses no CPU and has
  // no children, so only the session folder can bring the time up to `now`.
  auto pass = [&] {
    now += 2;
    ++pass_number;
    detector.detect({process(10, 1, "claude")}, Settings{}, now,
                    start + std::chrono::seconds(pass_number));
    return detector.activities().at(0).last_active == now;
  };

  EXPECT_FALSE(pass()) << "first sight";
  EXPECT_FALSE(pass()) << "nothing changed";
  // Times are compared to the nanosecond; cut to whole seconds, this write would go unnoticed.
  set_mtime(projects / "-work-kelo.jsonl", 1'000'000, 1);
  EXPECT_TRUE(pass()) << "one nanosecond newer";
  // The newer time has become the baseline, so one write counts in one pass only.
  EXPECT_FALSE(pass()) << "no further change";
  set_mtime(projects / ".hidden", 2'000'000);
  EXPECT_FALSE(pass()) << "hidden file";
  set_mtime(deep / "e/depth6.jsonl", 2'000'000);
  EXPECT_FALSE(pass()) << "six levels down";
  set_mtime(dir / "elsewhere/linked.jsonl", 2'000'000);
  EXPECT_FALSE(pass()) << "behind a symbolic link";
  // This is the same time the three ignored files were given. Had one of them raised the
  // remembered newest time to 2,000,000, this change would not stand out as newer.
  set_mtime(deep / "depth5.jsonl", 2'000'000);
  EXPECT_TRUE(pass()) << "five levels down";
  EXPECT_EQ(detector.last_active("claude-code"), now);
}

TEST(AgentDetector, ChangesWhileTheAgentWasAwayCountWhenItReturns) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const auto projects = dir / ".codex/sessions";
  std::filesystem::create_directories(projects / "2026");
  std::ofstream(projects / "2026/rollout.jsonl") << "{}\n";
  age_tree(projects);
  TempDir proc;
  AgentDetector detector(proc.path());
  std::uint64_t now = kNow;
  // Returns whether this pass was activity for codex. The lookup goes by id, so it also works in
  // passes where no codex process is running and there may be no record.
  auto pass = [&](ProcessSnapshot snapshot) {
    now += 2;
    detector.detect(snapshot, Settings{}, now, Clock::time_point{} + std::chrono::seconds(now));
    return detector.last_active("codex") == now;
  };
  EXPECT_FALSE(pass({process(10, 1, "codex")})) << "first sight";
  EXPECT_FALSE(pass({})) << "gone";
  set_mtime(projects / "2026/rollout.jsonl", 1'000'001);
  EXPECT_FALSE(pass({})) << "still gone";
  // The agent comes back under another pid, so the remembered folder time has to belong to the
  // agent and not to the process. A baseline taken afresh on its return would miss the write made
  // at 1,000,001.
  EXPECT_TRUE(pass({process(12, 1, "codex")})) << "back, and the folder changed meanwhile";
  EXPECT_FALSE(pass({process(12, 1, "codex")})) << "nothing new";
  std::filesystem::create_directories(projects / "2027/01");
  // A newly written file has the present time, far above the aged ones, so it counts without
  // `set_mtime`.
  std::ofstream(projects / "2027/01/rollout.jsonl") << "{}\n";
  EXPECT_TRUE(pass({process(12, 1, "codex")})) << "a new folder with a transcript";
}

TEST(AgentDetector, ABrokenSessionFolderContributesNothing) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  std::filesystem::create_directories(dir / ".codex");
  // A link to itself: following it fails with an error instead of leading to a folder.
  std::filesystem::create_directory_symlink(dir / ".codex/sessions", dir / ".codex/sessions");
  std::filesystem::create_directories(dir / ".gemini");
  std::ofstream(dir / ".gemini/tmp") << "a file, not a folder";
  TempDir proc;
  AgentDetector detector(proc.path());
  // The first pass could not report activity in any case. The later ones show that a folder which
  // still cannot be read is not taken for one that has changed.
  for (int second = 0; second < 3; ++second) {
    detector.detect({process(10, 1, "codex"), process(11, 1, "gemini")}, Settings{}, kNow + second,
                    Clock::time_point{} + std::chrono::seconds(second));
  }
  ASSERT_EQ(detector.activities().size(), 2u);
  for (const AgentActivity& activity : detector.activities()) {
    EXPECT_EQ(activity.last_active, 0u) << activity.id;
  }
}

// --- Top CPU and odd process tables ----------------------------------------------------------

TEST(AgentDetector, TopCpuListSumsOwnProcessesByName) {
  TempDir proc;
  ProcessSnapshot first;
  ProcessSnapshot second;
  // Puts the process into both snapshots, first with no CPU time and then with `cpu_ns`. Over the
  // one second between the passes, 10,000,000 ns is therefore 1%.
  auto add = [&](pid_t pid, std::string name, std::uint64_t cpu_ns, bool owned = true) {
    ProcessInfo info = process(pid, 1, std::move(name));
    info.owned = owned;
    first.push_back(info);
    info.cpu_time_ns = cpu_ns;
    second.push_back(info);
  };
  // The two compilers use 30% each and are listed once under their common name with 60%, ahead of
  // firefox with 10%.
  add(10, "cc1plus", 300'000'000);
  add(11, "cc1plus", 300'000'000);
  add(12, "firefox", 100'000'000);
  add(13, "rootd", 900'000'000, false);  // not ours
  add(14, "tiny", 499'999);              // 0.0499999%
  add(15, "small", 500'000);             // 0.05%
  // Each of these uses 0.1%. The list is cut at 40 names, so after cc1plus and firefox there is
  // room for 38 of the 45, worker0 to worker37.
  for (int i = 0; i < 45; ++i) {
    add(100 + i, "worker" + std::to_string(i), 1'000'000);
  }
  TwoPasses passes(proc.path());
  passes.run(first, second, Settings{});
  const auto& top = passes.detector.top_cpu();
  ASSERT_EQ(top.size(), 40u);
  EXPECT_EQ(top[0], (ProcessCpu{"cc1plus", 60.0}));
  EXPECT_EQ(top[1], (ProcessCpu{"firefox", 10.0}));
  EXPECT_EQ(top[2].name, "worker0");  // equal percents keep snapshot order
  EXPECT_EQ(std::ranges::find(top, "rootd", &ProcessCpu::name), top.end());
  EXPECT_EQ(std::ranges::find(top, "tiny", &ProcessCpu::name), top.end());
}

TEST(AgentDetector, ParentCyclesAndOddTablesEndTheWalks) {
  TempDir proc;
  // A cycle of parents (pids reused while the table was read), a process that is its own
  // parent, and a pid listed twice.
  const ProcessSnapshot snapshot = {process(10, 11, "claude"), process(11, 10, "claude"),
                                    process(12, 12, "codex"), process(12, 1, "codex"),
                                    process(13, 12, "gemini")};
  AgentDetector detector(proc.path());
  // Reaching the next line is part of the test: 10 and 11 point at each other and 12 points at
  // itself, so a climb through the parents without a limit would never end.
  detector.detect(snapshot, Settings{}, kNow);
  // Each claude has the other as ancestor: both are dropped as nested, which is harmless.
  EXPECT_EQ(find_id(detector.activities(), "codex")->instances, 2u);
  // gemini has codex above it. A different agent as ancestor does not make it nested, so it keeps
  // a record of its own.
  EXPECT_NE(find_id(detector.activities(), "gemini"), nullptr);
  EXPECT_TRUE(detector.agent_pids().contains(13));
}

}  // namespace
}  // namespace kelo
