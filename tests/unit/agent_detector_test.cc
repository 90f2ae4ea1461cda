#include "ai/agent_detector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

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

constexpr std::uint64_t kNow = 1'800'000'000;

ProcessInfo process(pid_t pid, pid_t parent, std::string name, std::vector<std::string> args = {}) {
  ProcessInfo info;
  info.pid = pid;
  info.parent_pid = parent;
  info.name = std::move(name);
  info.args = args.empty() ? std::vector<std::string>{info.name} : std::move(args);
  info.owned = true;
  info.start_time = 1000;
  return info;
}

[[maybe_unused]] const AgentActivity* find_id(const std::vector<AgentActivity>& activities,
                                              std::string_view id) {
  auto found = std::ranges::find(activities, id, &AgentActivity::id);
  return found == activities.end() ? nullptr : &*found;
}

const AgentActivity* find_root(const std::vector<AgentActivity>& activities, pid_t pid) {
  auto found = std::ranges::find(activities, pid, &AgentActivity::root_pid);
  return found == activities.end() ? nullptr : &*found;
}

std::vector<std::string> ids(const std::vector<AgentActivity>& activities) {
  std::vector<std::string> out;
  for (const AgentActivity& activity : activities) {
    out.push_back(activity.id);
  }
  return out;
}

// --- The catalogue -------------------------------------------------------------------------

TEST(AgentCatalogue, BuiltInAgentsInOrder) {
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
  EXPECT_EQ(agents[9].idle_cpu, 8.0);
  EXPECT_EQ(claude_app_agent().idle_cpu, 4.0);
}

TEST(AgentCatalogue, AppendedEntriesAndDisplayNames) {
  Settings settings;
  settings.custom_agents = {{"Bot", {"mybot", "botd"}, std::nullopt}, {"Slow", {"slow"}, 12.5}};
  settings.watched_apps = {{"blender", "Blender 4"}};
  const auto entries = agent_entries(settings);
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(entries[10], (AgentSpec{"custom:Bot", "Bot", {"mybot", "botd"}, {}, {}, 1.0}));
  EXPECT_EQ(entries[11].idle_cpu, 12.5);
  EXPECT_EQ(entries[12], (AgentSpec{"app:blender", "Blender 4", {"blender"}, {}, {}, 2.0}));

  EXPECT_EQ(agent_display_name("gemini"), "Gemini CLI");
  EXPECT_EQ(agent_display_name("claude-app"), "Claude app");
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
  for (std::string_view name : {"bash", "nodejs", "python-config", "3.11", "", "xpython3"}) {
    EXPECT_FALSE(is_script_interpreter(name)) << name;
  }
}

// --- Matching --------------------------------------------------------------------------------

struct MatchCase {
  std::string label;
  ProcessInfo process;
  std::vector<std::string> expected_ids;
  bool count_claude_app = true;
};

TEST(AgentDetector, MatchesProcessesToAgents) {
  auto with_exe = [](ProcessInfo info, std::string exe) {
    info.exe = std::move(exe);
    return info;
  };
  auto foreign = [](ProcessInfo info) {
    info.owned = false;
    return info;
  };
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
    TempDir proc;
    Settings settings;
    settings.count_claude_app = row.count_claude_app;
    settings.custom_agents = {{"Bot", {"mybot", "claude"}, std::nullopt}};
    settings.watched_apps = {{"blender", "Blender"}};
    AgentDetector detector(proc.path());
    detector.detect({row.process}, settings, kNow);
    EXPECT_EQ(ids(detector.activities()), row.expected_ids);
  }
}

TEST(AgentDetector, RealInterpreterMatchesByMarkerInItsFirstFourArguments) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const auto script = dir / "@anthropic-ai/claude-code/cli.py";
  std::filesystem::create_directories(script.parent_path());
  std::ofstream(script) << "import time\ntime.sleep(600)\n";
  SpawnedProcesses processes;
  const pid_t second = processes.start({"/usr/bin/python3", {"python3", script.string()}}).pid;
  const pid_t fifth = processes
                          .start({"/usr/bin/python3",
                                  {"python3", "-c", "import time; time.sleep(600)", "x",
                                   "@anthropic-ai/claude-code"}})
                          .pid;

  AgentDetector detector;
  detector.detect(take_process_snapshot(), Settings{}, kNow);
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
  const auto claude_in_claude =
      processes.start({claude, {"claude", "600"}}, Launch{claude, {"claude", "600"}});
  const auto codex_in_claude =
      processes.start({claude, {"claude", "600"}}, Launch{codex, {"codex", "600"}});

  AgentDetector detector;
  detector.detect(take_process_snapshot(), Settings{}, kNow);
  const auto& activities = detector.activities();
  // The inner claude is no instance of its own: the outer one is.
  EXPECT_EQ(find_root(activities, claude_in_claude.child_pid), nullptr);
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
    EXPECT_TRUE(detector.agent_pids().contains(pid)) << pid;
  }
  EXPECT_FALSE(detector.agent_pids().contains(1));
}

TEST(AgentDetector, ClaudeDesktopAppCountsOnlyWhenAskedFor) {
  TempDir dir;
  const auto app = copy_program("/bin/sleep", dir / "claude-desktop/claude");
  SpawnedProcesses processes;
  const pid_t pid = processes.start({app, {"claude", "600"}}).pid;
  const ProcessSnapshot snapshot = take_process_snapshot();

  Settings settings;
  settings.count_claude_app = false;
  AgentDetector ignoring;
  ignoring.detect(snapshot, settings, kNow);
  EXPECT_EQ(find_root(ignoring.activities(), pid), nullptr);
  EXPECT_FALSE(ignoring.agent_pids().contains(pid));

  settings.count_claude_app = true;
  AgentDetector counting;
  counting.detect(snapshot, settings, kNow);
  const AgentActivity* found = find_root(counting.activities(), pid);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "claude-app");
  EXPECT_EQ(found->name, "Claude app");
}

}  // namespace
}  // namespace kelo
